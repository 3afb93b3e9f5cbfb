#include "app/service.h"

#include <filesystem>
#include <system_error>

namespace velmaro::app {

namespace {
constexpr const char* kNoServices = "Windows services are not available on this platform";
}

common::Result<void> installService() { return common::Fail(kNoServices); }

common::Result<void> uninstallService() { return common::Fail(kNoServices); }

// Elsewhere the process runs from a console or under an init system that
// needs no handshake, which is the console mode.
common::Result<bool> isWindowsService() { return false; }

common::Result<void> runService() { return common::Fail(kNoServices); }

void reportServiceStopped() {}

common::Result<std::string> executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Fail("get executable path: " + ec.message());
  return exe.parent_path().string();
}

}  // namespace velmaro::app
