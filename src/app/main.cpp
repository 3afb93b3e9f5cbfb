// Process entry: flags, then install, uninstall, or run the services.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

void waitForShutdown() {
  auto service = isWindowsService();
  if (!service) common::Fatal("Failed to check if running as Windows service: " + service.error().message);
  if (!*service) {
    // Console mode: the process ends from outside or through a service's fatal error.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (auto r = runService(); !r) common::Fatal("Windows service failed: " + r.error().message);
}

[[noreturn]] void run(const Flags& flags) {
  auto loaded = config::LoadConfig(flags.Config);
  if (!loaded) common::Fatal("Failed to load config: " + loaded.error().message);
  if (auto r = config::CheckTrustFiles(*loaded); !r) common::Fatal("Failed to load config: " + r.error().message);
  // Lives as long as the process: the service threads read it until the end.
  const config::Config& cfg = *new config::Config(std::move(*loaded));

  if (auto r = common::MakeDirs(cfg.DataDir, 0755); !r) {
    common::Fatal(fmt::format("Failed to create data directory {}: {}", cfg.DataDir, r.error().message));
  }

  common::PrintLine("Velmaro \u2014 Starting all services...");

  auto& wg = *new std::latch(static_cast<std::ptrdiff_t>(std::size(kServices)));
  for (const auto& service : kServices) {
    std::thread(service.start, std::cref(cfg), std::ref(wg)).detach();
  }

  waitForShutdown();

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
    if (auto r = installService(); !r) common::Fatal("Failed to install service: " + r.error().message);
    common::PrintLine("Service installed successfully.");
    return 0;
  }
  if (flags.Uninstall) {
    if (auto r = uninstallService(); !r) common::Fatal("Failed to uninstall service: " + r.error().message);
    common::PrintLine("Service uninstalled successfully.");
    return 0;
  }
  run(flags);
}

}  // namespace velmaro::app

int main(int argc, char** argv) { return velmaro::app::Main(argc, argv); }
