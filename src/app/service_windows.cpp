// The Windows service layer on the Win32 service API.

#ifdef _WIN32

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/service.h"
#include "app/service_control.h"

namespace velmaro::app {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for an error code, e.g. "Access is denied.".
std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "winapi error #" + std::to_string(code);
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return narrow(text);
}

std::unexpected<common::Error> fail(std::string_view context, DWORD code) {
  return common::Fail(std::string(context) + ": " + errorText(code));
}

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

// Shared by ServiceMain and the control handler, which the manager calls on
// its own thread.
struct ServiceContext {
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  ControlQueue requests;
  std::mutex mu;
  ServiceStatus current;
  DWORD checkPoint = 0;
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
  s.dwWaitHint = pending ? 3000 : 0;
  ::SetServiceStatus(ctx.statusHandle, &s);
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

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  ServiceContext& ctx = *gContext;
  ctx.statusHandle = ::RegisterServiceCtrlHandlerExW(serviceName().c_str(), controlHandler, &ctx);
  if (ctx.statusHandle == nullptr) return;

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));

  ExecuteResult result = hotelService{}.Execute(args, ctx.requests, [&](const ServiceStatus& s) { setStatus(ctx, s); });

  DWORD win32Exit = result.serviceSpecificExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : result.exitCode;
  DWORD specificExit = result.serviceSpecificExitCode ? result.exitCode : 0;
  setStatus(ctx, {ServiceState::Stopped, 0}, win32Exit, specificExit);
}

// One row of a process snapshot: the parent's id and the executable's name.
struct ProcessEntry {
  DWORD parent = 0;
  std::wstring exe;
};

common::Result<std::vector<std::pair<DWORD, ProcessEntry>>> processTable() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return fail("process snapshot", ::GetLastError());
  std::vector<std::pair<DWORD, ProcessEntry>> table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  BOOL ok = ::Process32FirstW(snapshot, &entry);
  while (ok) {
    table.push_back({entry.th32ProcessID, {entry.th32ParentProcessID, entry.szExeFile}});
    ok = ::Process32NextW(snapshot, &entry);
  }
  DWORD last = ::GetLastError();
  ::CloseHandle(snapshot);
  if (last != ERROR_NO_MORE_FILES) return fail("process snapshot", last);
  return table;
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

// The manager starts services in session 0 as children of services.exe;
// a console start is never both.
common::Result<bool> isWindowsService() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return fail("get session id", ::GetLastError());
  if (session != 0) return false;

  auto table = processTable();
  if (!table) return std::unexpected(table.error());
  DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  for (const auto& [pid, entry] : *table) {
    if (pid == self) {
      parent = entry.parent;
      found = true;
    }
  }
  if (!found) return common::Fail("process snapshot: own process not listed");
  for (const auto& [pid, entry] : *table) {
    if (pid == parent) return ::lstrcmpiW(entry.exe.c_str(), L"services.exe") == 0;
  }
  return false;
}

common::Result<void> runService() {
  // Lives until the process ends: the manager's thread may still deliver a
  // control after the dispatcher returned.
  gContext = new ServiceContext();
  std::wstring name = serviceName();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return common::Fail(errorText(::GetLastError()));
  return {};
}

}  // namespace velmaro::app

#endif  // _WIN32
