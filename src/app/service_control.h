#pragma once

// The platform-neutral half of the Windows service: the handler's control
// logic and the registration's command line. service_windows.cpp binds them
// to the service control manager; tests drive them directly.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmaro::app {

inline constexpr std::string_view kServiceName = "Velmaro";
inline constexpr std::string_view kServiceDisplayName = "Velmaro";
inline constexpr std::string_view kServiceDescription = "Velmaro Services (CMND SOAP, Check-in Admin, Mews Connector)";

// Service states and controls, with the service control manager's numbers.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t control = 0;
  ServiceStatus currentStatus;  // the status last reported, for interrogate
};

// The stream of control requests: the manager's thread pushes, the handler
// pops one at a time. Pop returns nullopt once the stream is closed and drained.
class ControlQueue {
 public:
  void Push(ChangeRequest request);
  void Close();
  std::optional<ChangeRequest> Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
  bool closed_ = false;
};

struct [[nodiscard]] ExecuteResult {
  bool serviceSpecificExitCode = false;
  uint32_t exitCode = 0;
};

// The service handler. The services were started before the dispatcher ran,
// so it starts nothing: it reports start pending, then running (accepting
// stop and shutdown), answers interrogate with the current status, and on
// stop or shutdown reports stop pending and returns. Other controls are
// ignored.
struct hotelService {
  ExecuteResult Execute(const std::vector<std::string>& args, ControlQueue& requests,
                        const std::function<void(const ServiceStatus&)>& report) const;
};

// One argument quoted by the Windows command-line rules: left as it is unless
// it is empty or holds a blank, tab or double quote; otherwise wrapped in
// quotes, with backslashes doubled where they precede a quote or the closing
// quote and each quote escaped.
std::string QuoteWindowsArg(std::string_view arg);

// The registered command line: the executable, "--config" and config.json in
// the executable's directory, each quoted as needed.
std::string ServiceCommandLine(std::string_view exePath);

}  // namespace velmaro::app
