/*
 * Passes control requests from the thread that receives them to a handler loop, and builds the
 * command line for registration. Execute takes requests from a ControlQueue one at a time and
 * answers through the report callback until a stop, a shutdown or the end of the queue. The
 * command-line functions work on strings alone and share no state with the queue.
 */
#include "app/service_control.h"

namespace velmaro::app {

void ControlQueue::Push(ChangeRequest request) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(request);
  }
  // Notified after the lock is released, so the woken thread does not block on mu_ straight away.
  cv_.notify_one();
}

void ControlQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> ControlQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // The wait ends on an empty queue only after Close, so requests pushed before it are still
  // delivered.
  if (queue_.empty()) return std::nullopt;
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

ExecuteResult hotelService::Execute(const std::vector<std::string>& /*args*/, ControlQueue& requests,
                                    const std::function<void(const ServiceStatus&)>& report) const {
  report({ServiceState::StartPending, 0});
  report({ServiceState::Running, kAcceptStop | kAcceptShutdown});
  while (auto request = requests.Pop()) {
    switch (request->control) {
      case kControlInterrogate:
        // Answers with the status stored in the request when it was pushed.
        report(request->currentStatus);
        break;
      case kControlStop:
      case kControlShutdown:
        report({ServiceState::StopPending, 0});
        return {false, 0};
      default:
        break;
    }
  }
  return {false, 0};
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes 1 * 2 + 1 = 3: two stand for the backslash, the third
      // escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string ServiceCommandLine(std::string_view exePath) {
  std::string_view dir;
  // The separator stays in dir: C:\app\x.exe gives C:\app\config.json. Without a separator dir is
  // empty and the path is plain config.json.
  if (auto sep = exePath.find_last_of("\\/"); sep != std::string_view::npos) dir = exePath.substr(0, sep + 1);
  std::string configPath = std::string(dir) + "config.json";
  return QuoteWindowsArg(exePath) + " --config " + QuoteWindowsArg(configPath);
}

}  // namespace velmaro::app
