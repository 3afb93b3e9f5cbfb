// The Windows service layer on the Win32 service API.

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/service.h"
#include "app/service_control.h"
#include "app/win_text.h"

namespace velmaro::app {

namespace {

// Closes a service or manager handle on every path.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

common::Result<std::wstring> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail("get executable path", ::GetLastError());
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // The module path is absolute already; GetFullPathName normalises it.
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail("get executable path", ::GetLastError());
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0) return fail("get executable path", ::GetLastError());
  full.resize(n);
  return full;
}

const std::wstring& serviceName() {
  static const std::wstring name = widen(kServiceName);
  return name;
}

// ---- the running service ----

// How far the dispatcher got. The dispatcher's thread, ServiceMain and the
// control handler (threads of the manager's making), isWindowsService and
// runService share it.
enum class Dispatch { Pending, Console, Service, Failed };

struct ServiceContext {
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  ControlQueue requests;
  std::mutex mu;
  std::condition_variable changed;
  ServiceStatus current;
  DWORD checkPoint = 0;
  Dispatch dispatch = Dispatch::Pending;
  std::string failure;
  bool servicesStarted = false;  // set by runService
  bool stopAsked = false;        // set by serviceMain once the handler returned
  bool servicesStopped = false;  // set by reportServiceStopped
  bool dispatcherDone = false;
};

ServiceContext* gContext = nullptr;

void setStatus(ServiceContext& ctx, const ServiceStatus& status, DWORD win32ExitCode = NO_ERROR,
               DWORD specificExitCode = 0) {
  std::lock_guard lock(ctx.mu);
  ctx.current = status;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = static_cast<DWORD>(status.state);
  s.dwControlsAccepted = status.accepts;
  s.dwWin32ExitCode = win32ExitCode;
  s.dwServiceSpecificExitCode = specificExitCode;
  const bool pending = status.state == ServiceState::StartPending || status.state == ServiceState::StopPending;
  s.dwCheckPoint = pending ? ++ctx.checkPoint : 0;
  // A stop may take the orderly stop's bound and its cut-off.
  s.dwWaitHint = status.state == ServiceState::StopPending ? 40000 : pending ? 3000 : 0;
  ::SetServiceStatus(ctx.statusHandle, &s);
}

// Records the run mode; the first outcome wins.
void settle(ServiceContext& ctx, Dispatch outcome, std::string failure = {}) {
  {
    std::lock_guard lock(ctx.mu);
    if (ctx.dispatch != Dispatch::Pending) return;
    ctx.dispatch = outcome;
    ctx.failure = std::move(failure);
  }
  ctx.changed.notify_all();
}

DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID context) {
  auto* ctx = static_cast<ServiceContext*>(context);
  ServiceStatus current;
  {
    std::lock_guard lock(ctx->mu);
    current = ctx->current;
  }
  ctx->requests.Push({static_cast<uint32_t>(control), current});
  return NO_ERROR;
}

// The dispatcher calls this once the manager connected, before the process
// has started its services: it settles the run mode, then runs the handler
// once runService says that the services are up.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  ServiceContext& ctx = *gContext;
  ctx.statusHandle = ::RegisterServiceCtrlHandlerExW(serviceName().c_str(), controlHandler, &ctx);
  if (ctx.statusHandle == nullptr) {
    settle(ctx, Dispatch::Failed, "register control handler: " + errorText(::GetLastError()));
    return;
  }
  setStatus(ctx, {ServiceState::StartPending, 0});
  settle(ctx, Dispatch::Service);
  {
    std::unique_lock lock(ctx.mu);
    ctx.changed.wait(lock, [&] { return ctx.servicesStarted; });
  }

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));

  ExecuteResult result = hotelService{}.Execute(args, ctx.requests, [&](const ServiceStatus& s) { setStatus(ctx, s); });
  // Stop pending while the process stops its services in order.
  {
    std::unique_lock lock(ctx.mu);
    ctx.stopAsked = true;
    ctx.changed.notify_all();
    ctx.changed.wait(lock, [&] { return ctx.servicesStopped; });
  }

  DWORD win32Exit = result.serviceSpecificExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : result.exitCode;
  DWORD specificExit = result.serviceSpecificExitCode ? result.exitCode : 0;
  setStatus(ctx, {ServiceState::Stopped, 0}, win32Exit, specificExit);
}

// The thread that talks to the manager for the whole life of the service.
void runDispatcher(ServiceContext& ctx) {
  std::wstring name = serviceName();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      settle(ctx, Dispatch::Console);
    } else {
      settle(ctx, Dispatch::Failed, "start service dispatcher: " + errorText(code));
    }
  }
  // Does nothing when serviceMain settled the mode before.
  settle(ctx, Dispatch::Failed, "start service dispatcher: returned before the service started");
  {
    std::lock_guard lock(ctx.mu);
    ctx.dispatcherDone = true;
  }
  ctx.changed.notify_all();
}

}  // namespace

common::Result<void> installService() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::wstring commandLine = widen(ServiceCommandLine(narrow(*exe)));

  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("connect to service manager", ::GetLastError());

  if (ScHandle existing(::OpenServiceW(manager.h, serviceName().c_str(), SERVICE_QUERY_STATUS)); existing) {
    return common::Fail("service \"" + std::string(kServiceName) + "\" already exists");
  }

  std::wstring displayName = widen(kServiceDisplayName);
  // Account, password, load-order group and dependencies stay unset, so the
  // manager's defaults apply (the LocalSystem account).
  ScHandle service(::CreateServiceW(manager.h, serviceName().c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                    commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return fail("create service", ::GetLastError());

  std::wstring description = widen(kServiceDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    // A half-registered service would block the next install: take it back.
    DWORD code = ::GetLastError();
    ::DeleteService(service.h);
    return fail("create service", code);
  }
  return {};
}

common::Result<void> uninstallService() {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("connect to service manager", ::GetLastError());
  ScHandle service(::OpenServiceW(manager.h, serviceName().c_str(), DELETE));
  if (!service) return fail("open service", ::GetLastError());
  // A running service is not stopped: the manager removes it once it stops.
  if (!::DeleteService(service.h)) return fail("delete service", ::GetLastError());
  return {};
}

common::Result<bool> isWindowsService() {
  // Lives until the process ends: the manager's threads may still deliver a
  // control after the dispatcher returned.
  gContext = new ServiceContext();
  ServiceContext& ctx = *gContext;
  std::thread(runDispatcher, std::ref(ctx)).detach();
  std::unique_lock lock(ctx.mu);
  ctx.changed.wait(lock, [&] { return ctx.dispatch != Dispatch::Pending; });
  if (ctx.dispatch == Dispatch::Failed) return common::Fail(ctx.failure);
  return ctx.dispatch == Dispatch::Service;
}

common::Result<void> runService() {
  if (gContext == nullptr) return common::Fail("the run mode was never determined");
  ServiceContext& ctx = *gContext;
  std::unique_lock lock(ctx.mu);
  if (ctx.dispatch != Dispatch::Service) return common::Fail("not started by the service manager");
  ctx.servicesStarted = true;
  ctx.changed.notify_all();
  ctx.changed.wait(lock, [&] { return ctx.stopAsked || ctx.dispatcherDone; });
  return {};
}

void reportServiceStopped() {
  if (gContext == nullptr) return;
  ServiceContext& ctx = *gContext;
  std::unique_lock lock(ctx.mu);
  if (ctx.dispatch != Dispatch::Service) return;
  ctx.servicesStopped = true;
  ctx.changed.notify_all();
  // The dispatcher returns once the manager took the last status.
  ctx.changed.wait_for(lock, std::chrono::seconds(5), [&] { return ctx.dispatcherDone; });
}

common::Result<std::string> executableDir() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::wstring_view path = *exe;
  return narrow(path.substr(0, path.find_last_of(L"\\/")));
}

}  // namespace velmaro::app

#endif  // _WIN32
