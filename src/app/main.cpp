// Process entry: flags, then install, uninstall, or run the services.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/access.h"
#include "app/check_config.h"
#include "app/flags.h"
#include "app/service.h"
#include "app/service_host.h"
#include "app/stop_signal.h"
#include "app/system_notify.h"
#include "checkinadmin/server.h"
#include "cmndsoap/server.h"
#include "common/files.h"
#include "common/hosted_service.h"
#include "common/log.h"
#include "common/version.h"
#include "config/config.h"
#include "config/relay_config.h"
#include "mewsconn/server.h"
#if VELMARO_HAS_RELAY
#include "relay/server.h"
#endif

#include <fmt/format.h>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmaro::app {

namespace {

// How long the orderly stop may take: requests in flight are answered and
// the webhooks already acknowledged are looked at within it. systemd's and
// the service manager's own limits are longer.
constexpr auto kStopBound = std::chrono::seconds(20);
// A stop still busy this long after the bound (a forward in its last
// exchange) is cut short.
constexpr auto kStopCutOff = kStopBound + std::chrono::seconds(15);

// Every service this process hosts, in start order; each calls only those
// before it, so they stop in the reverse order.
std::vector<ServiceHost::Maker> serviceMakers(const config::Config& cfg) {
  return {
      [&cfg] { return cmndsoap::NewService(cfg); },
      [&cfg] { return checkinadmin::NewService(cfg); },
      [&cfg] { return mewsconn::NewService(cfg); },
  };
}

// Under the service manager there is no console and the working directory
// is the system folder. The executable's folder, which holds the
// configuration, becomes the working directory, so relative paths in the
// configuration (the default data_dir among them) mean what they mean to an
// operator starting velmaro.exe from there; log lines go to velmaro.log
// beside the executable until the data directory is known.
void enterServiceMode() {
  auto dir = executableDir();
  if (!dir) common::Fatal("Failed to enter service mode: " + dir.error().message);
  std::error_code ec;
  std::filesystem::current_path(*dir, ec);
  common::LogToFile({.path = common::JoinPath(*dir, "velmaro.log")});
  if (ec) common::Fatal(fmt::format("Failed to enter service mode: change directory to {}: {}", *dir, ec.message()));
}

// The orderly stop of every service `host` runs, asked for by `what`; cut
// short if it takes far longer than it may.
void stopWhenAsked(ServiceHost& host, const std::string& what) {
  common::Logf("Velmaro \u2014 {}: stopping (at most {} s)", what, kStopBound.count());
  std::thread([] {
    std::this_thread::sleep_for(kStopCutOff);
    common::Logf("Velmaro \u2014 stop still busy after {} s: ending now", kStopCutOff.count());
    std::fflush(nullptr);
    std::_Exit(1);
  }).detach();
  host.Stop(std::chrono::steady_clock::now() + kStopBound);
  common::LogLine("Velmaro \u2014 stopped");
  std::fflush(nullptr);
}

#if defined(__linux__) && defined(__GLIBC__)
// glibc's allocator as a long-running, mostly idle server wants it: free
// memory above 128 KiB at the top of an arena (the TLS handshakes' and the
// first reconciliation's scratch, say) goes back to the system instead of
// being kept for a burst that may not come. Set before any thread starts.
void tuneAllocator() { mallopt(M_TRIM_THRESHOLD, 128 * 1024); }

#else
void tuneAllocator() {}
#endif

// The service manager's view of the run (systemd's Type=notify): READY=1
// once every service listens, WATCHDOG=1 every half WatchdogSec while every
// service is in its serving loop, STOPPING=1 as the stop begins. Outside
// systemd nothing is sent.
class ManagerLink {
 public:
  // `host` outlives the link.
  explicit ManagerLink(ServiceHost& host) : thread_([this, &host](std::stop_token stop) { run(host, stop); }) {}

  // The stop began: the watchdog is fed no more.
  void Stopping() {
    thread_.request_stop();
    NotifyServiceManager("STOPPING=1");
  }

 private:
  void run(ServiceHost& host, std::stop_token stop) {
    if (!host.WaitUntilListening() || stop.stop_requested()) return;
    NotifyServiceManager("READY=1\nSTATUS=Serving");
    const auto ping = WatchdogPing();
    if (!ping) return;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // A service whose loop ended (and did not end the process) starves
      // the watchdog, so the manager restarts the process.
      if (host.AllServing()) NotifyServiceManager("WATCHDOG=1");
      woken_.wait_for(lock, stop, *ping, [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any woken_;
  std::jthread thread_;  // last: it starts once the rest is made
};

// Blocks until the service manager (service mode) or a signal asks for the
// stop; returns what asked.
std::string waitForStopRequest(bool service) {
  if (!service) return WaitForStopRequest();
  if (auto r = runService(); !r) common::Fatal("Windows service failed: " + r.error().message);
  return "service stop";
}

// The configuration as a start takes it, with the same checks; a fault ends
// the process with the line a start would end with. data_dir and the trust
// files come back absolute, as the start uses them.
config::Config loadConfig(const std::string& path) {
  auto loaded = config::LoadConfig(path);
  if (!loaded) common::Fatal("Failed to load config: " + loaded.error().message);
  // Relative paths mean the working directory: shown and checked as such.
  for (std::string* file :
       {&loaded->CMNDSoap.CMNDCAFile, &loaded->Mewsconn.MewsCAFile, &loaded->Mewsconn.WebhookRelay.CAFile}) {
    if (!file->empty()) *file = ResolvedPath(*file);
  }
  if (auto r = config::CheckTrustFiles(*loaded); !r) common::Fatal("Failed to load config: " + r.error().message);
  if (auto r = config::CheckMewsPlatformAddress(*loaded); !r) {
    common::Fatal("Failed to load config: " + r.error().message);
  }
  loaded->DataDir = ResolvedPath(loaded->DataDir);
  return std::move(*loaded);
}

// The start's fatal line when the data directory cannot be made.
[[noreturn]] void failDataDir(const std::string& dir, const std::string& why) {
  common::Fatal(fmt::format("Failed to create data directory {}: {}", dir, why));
}

// --check-config: what a start would set up, with every check the start
// runs before its services listen, without starting anything or creating
// the data directory. Secrets show only as "set" or "empty".
int checkConfig(const Flags& flags) {
  const config::Config cfg = loadConfig(flags.Config);
  if (auto problem = DataDirProblem(cfg.DataDir)) failDataDir(cfg.DataDir, *problem);
  common::PrintLine("Configuration " + flags.Config + " is valid.");
  for (const auto& line : cfg.UnknownKeys) common::PrintLine(line);
  for (const auto& line : DescribeConfig(cfg)) common::PrintLine(line);
  std::error_code ec;
  if (!std::filesystem::exists(cfg.DataDir, ec)) {
    common::PrintLine("data_dir: " + cfg.DataDir + " does not exist yet; a start creates it");
  }
  for (const auto& line : ConfigWarnings(cfg)) common::PrintLine(line);
  for (const auto& line : AccessWarnings(flags.Config, cfg.DataDir)) common::PrintLine(line);
  return 0;
}

// -install: the configuration and the data directory are protected first, so
// a failure there leaves no service registered.
void install() {
  auto dir = executableDir();
  if (!dir) common::Fatal("Failed to install service: " + dir.error().message);
  auto protectedPaths = ProtectInstallation(*dir);
  if (!protectedPaths) common::Fatal("Failed to install service: " + protectedPaths.error().message);
  for (const auto& line : *protectedPaths) common::PrintLine(line);
  if (auto r = installService(); !r) common::Fatal("Failed to install service: " + r.error().message);
  common::PrintLine("Service installed successfully.");
}

int run(const Flags& flags) {
  // Before any thread: the signals that ask for the stop are held for the
  // waiting thread.
  PrepareStopRequests();
  // The run mode is settled before anything else: it decides where relative
  // paths and log lines go.
  auto serviceMode = isWindowsService();
  if (!serviceMode) common::Fatal("Failed to check if running as Windows service: " + serviceMode.error().message);
  if (*serviceMode) enterServiceMode();

  const config::Config cfg = loadConfig(flags.Config);

  if (auto r = common::MakeDirs(cfg.DataDir, 0755); !r) failDataDir(cfg.DataDir, r.error().message);
  if (*serviceMode) common::LogToFile({.path = common::JoinPath(cfg.DataDir, "velmaro.log")});
  // The installer cannot give the secrets and the guest data the access
  // lists -install gives them: a service that finds others can read them
  // gives those lists itself (the service account may).
  if (*serviceMode && !AccessWarnings(flags.Config, cfg.DataDir).empty()) {
    auto dir = executableDir();
    auto protectedPaths = dir ? ProtectInstallation(*dir) : std::unexpected(dir.error());
    if (!protectedPaths)
      common::LogLine("[velmaro] Failed to protect the installation: " + protectedPaths.error().message);
    for (const auto& line : protectedPaths.value_or(std::vector<std::string>{})) common::LogLine("[velmaro] " + line);
  }
  for (const auto& line : cfg.UnknownKeys) common::LogLine("[velmaro] " + line);
  // Who else may read the secrets and the guest data: warned about, not refused.
  for (const auto& line : AccessWarnings(flags.Config, cfg.DataDir)) common::LogLine(line);

  common::PrintLine(fmt::format("Velmaro {} \u2014 Starting all services...", common::kVersion));

  // The process's figures are shown once, by the gateway.
  common::HostedService::ShowProcessFiguresOn("cmnd-soap");
  ServiceHost host(serviceMakers(cfg));
  host.Start();
  ManagerLink manager(host);
  const std::string stopBy = waitForStopRequest(*serviceMode);
  manager.Stopping();
  stopWhenAsked(host, stopBy);
  if (*serviceMode) reportServiceStopped();
  return 0;
}

// The relay's configuration as a start takes it; a fault ends the process.
config::RelayConfig loadRelayConfig(const std::string& path) {
  auto loaded = config::LoadRelayConfig(path);
  if (!loaded) common::Fatal("Failed to load config: " + loaded.error().message);
  return std::move(*loaded);
}

int checkRelayConfig(const Flags& flags) {
  const config::RelayConfig cfg = loadRelayConfig(flags.Config);
  common::PrintLine("Relay configuration " + flags.Config + " is valid.");
  for (const auto& line : cfg.UnknownKeys) common::PrintLine(line);
  for (const auto& line : DescribeRelayConfig(cfg)) common::PrintLine(line);
  for (const auto& line : RelayConfigWarnings(cfg)) common::PrintLine(line);
  return 0;
}

// `velmaro relay`: a hotel group's webhook relay, on its own (no data
// directory: what it holds lives in NATS).
int runRelay(const Flags& flags) {
#if VELMARO_HAS_RELAY
  PrepareStopRequests();
  const config::RelayConfig cfg = loadRelayConfig(flags.Config);
  for (const auto& line : cfg.UnknownKeys) common::LogLine("[velmaro] " + line);
  common::PrintLine(fmt::format("Velmaro {} \u2014 Starting the webhook relay...", common::kVersion));
  common::HostedService::ShowProcessFiguresOn("relay");
  ServiceHost host({[&cfg] { return relay::NewService(cfg); }});
  host.Start();
  ManagerLink manager(host);
  const std::string stopBy = WaitForStopRequest();
  manager.Stopping();
  stopWhenAsked(host, stopBy);
  return 0;
#else
  (void)flags;
  common::Fatal("This build of velmaro has no relay mode (it needs NATS's C client); run the relay on Linux");
#endif
}

}  // namespace

int Main(int argc, char** argv) {
  tuneAllocator();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseFlags(args);
  if (parsed.exitCode) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitCode;
  }
  const Flags& flags = parsed.flags;

  if (flags.Version) {
    common::PrintLine(fmt::format("velmaro {} (commit {})", common::kVersion, common::kCommit));
    return 0;
  }

  if (flags.Relay) return flags.CheckConfig ? checkRelayConfig(flags) : runRelay(flags);
  if (flags.Install) {
    install();
    return 0;
  }
  if (flags.Uninstall) {
    if (auto r = uninstallService(); !r) common::Fatal("Failed to uninstall service: " + r.error().message);
    common::PrintLine("Service uninstalled successfully.");
    return 0;
  }
  if (flags.CheckConfig) return checkConfig(flags);
  return run(flags);
}

}  // namespace velmaro::app

int main(int argc, char** argv) { return velmaro::app::Main(argc, argv); }
