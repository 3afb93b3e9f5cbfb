/*
 * Passes state messages to systemd and reads its watchdog interval, or does nothing when built
 * without VELMARO_HAS_SYSTEMD.
 */
#include "app/system_notify.h"

#include <string>

#if VELMARO_HAS_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace velmaro::app {

#if VELMARO_HAS_SYSTEMD

void NotifyServiceManager(std::string_view state) {
  // sd_notify needs a terminated string, which a string_view does not guarantee.
  const std::string text(state);
  // 0: NOTIFY_SOCKET stays set, so every later notification reaches it too.
  (void)sd_notify(0, text.c_str());
}

std::optional<std::chrono::microseconds> WatchdogPing() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // A 30 s limit arrives as 30,000,000 and yields 15 s.
  return std::chrono::microseconds(usec / 2);
}

#else

void NotifyServiceManager(std::string_view) {}

std::optional<std::chrono::microseconds> WatchdogPing() { return std::nullopt; }

#endif

}  // namespace velmaro::app
