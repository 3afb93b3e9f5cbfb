// Process entry: flags, then install, uninstall, or run the services.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <latch>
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
#include "checkinadmin/server.h"
#include "cmndsoap/server.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "mewsconn/server.h"

#include <fmt/format.h>

namespace velmaro::app {

namespace {

struct ServiceEntry {
  std::string_view name;
  void (*start)(const config::Config&, std::latch&);
};

// Every service this process hosts, in start order. Each serves on a thread
// of its own until its listener fails, which ends the process.
constexpr ServiceEntry kServices[] = {
    {"cmnd-soap", &cmndsoap::Start},
    {"checkin-admin", &checkinadmin::Start},
    {"mewsconn", &mewsconn::Start},
};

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

void waitForShutdown(bool service) {
  if (!service) {
    // Console mode: the process ends from outside or through a service's fatal error.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (auto r = runService(); !r) common::Fatal("Windows service failed: " + r.error().message);
}

// The configuration as a start takes it, with the same checks; a fault ends
// the process with the line a start would end with.
config::Config loadConfig(const std::string& path) {
  auto loaded = config::LoadConfig(path);
  if (!loaded) common::Fatal("Failed to load config: " + loaded.error().message);
  if (auto r = config::CheckTrustFiles(*loaded); !r) common::Fatal("Failed to load config: " + r.error().message);
  if (auto r = config::CheckMewsPlatformAddress(*loaded); !r) {
    common::Fatal("Failed to load config: " + r.error().message);
  }
  return std::move(*loaded);
}

// --check-config: what a start would set up, without starting anything or
// creating the data directory. Secrets show only as "set" or "empty".
int checkConfig(const Flags& flags) {
  const config::Config cfg = loadConfig(flags.Config);
  common::PrintLine("Configuration " + flags.Config + " is valid.");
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

[[noreturn]] void run(const Flags& flags) {
  // The run mode is settled before anything else: it decides where relative
  // paths and log lines go.
  auto serviceMode = isWindowsService();
  if (!serviceMode) common::Fatal("Failed to check if running as Windows service: " + serviceMode.error().message);
  if (*serviceMode) enterServiceMode();

  // Lives as long as the process: the service threads read it until the end.
  const config::Config& cfg = *new config::Config(loadConfig(flags.Config));

  if (auto r = common::MakeDirs(cfg.DataDir, 0755); !r) {
    common::Fatal(fmt::format("Failed to create data directory {}: {}", cfg.DataDir, r.error().message));
  }
  if (*serviceMode) common::LogToFile({.path = common::JoinPath(cfg.DataDir, "velmaro.log")});
  // Who else may read the secrets and the guest data: warned about, not refused.
  for (const auto& line : AccessWarnings(flags.Config, cfg.DataDir)) common::LogLine(line);

  common::PrintLine("Velmaro \u2014 Starting all services...");

  auto& wg = *new std::latch(static_cast<std::ptrdiff_t>(std::size(kServices)));
  for (const auto& service : kServices) {
    std::thread(service.start, std::cref(cfg), std::ref(wg)).detach();
  }

  waitForShutdown(*serviceMode);

  // Service mode, after stop or shutdown: the dispatcher has reported the
  // service stopped. The services have no orderly shutdown and would never
  // count the latch down, so the process ends here, which closes their
  // listeners. _Exit skips static destructors that the still-running service
  // threads may be using; stdout lines were flushed when printed.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseFlags(args);
  if (parsed.exitCode) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitCode;
  }
  const Flags& flags = parsed.flags;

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
  run(flags);
}

}  // namespace velmaro::app

int main(int argc, char** argv) { return velmaro::app::Main(argc, argv); }
