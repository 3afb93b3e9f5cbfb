// The relay's outside input: its configuration file, Mews's webhooks and the
// hotels' fetches and acknowledgements, over a store in memory. The first
// byte picks which; the rest is the file or the body (for a hotel's request,
// its first line is the path after /hotels/ and the key).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/relay_config.h"
#include "relay/handlers.h"
#include "relay/message_store.h"

namespace {

using namespace velmaro;

// Stands in for the message store with a single slot: each publish replaces the last body,
// whichever hotel it was meant for.
class MemoryStore : public relay::MessageStore {
 public:
  common::Result<bool> Publish(const std::string&, std::string_view body, const std::string&) override {
    last_ = std::string(body);
    return true;
  }
  // Calls done before returning, so the callback runs before the caller has the id. An empty slot,
  // or an empty body published into it, gives an empty list.
  uint64_t StartFetch(const std::string&, int, std::chrono::milliseconds, FetchDone done) override {
    if (last_.empty()) {
      done(std::vector<relay::StoredMessage>{});
    } else {
      done(std::vector<relay::StoredMessage>{{.sequence = 1, .body = last_, .ackToken = "token-1"}});
    }
    return 1;
  }
  void CancelFetch(uint64_t) override {}
  // The first token other than token-1 fails the whole call; an empty list succeeds.
  common::Result<void> Ack(const std::string&, const std::vector<std::string>& tokens) override {
    for (const auto& t : tokens) {
      if (t != "token-1") return common::Fail("not ours", common::ErrorKind::InvalidInput);
    }
    return {};
  }
  std::map<std::string, uint64_t> Lags() override { return {}; }
  std::size_t MaxBody() override { return std::size_t{1} << 20; }
  std::optional<std::string> NotReady() override { return std::nullopt; }
  void Interrupt() override {}

 private:
  std::string last_;
};

// Built once and kept for the whole process, so a body published during one input can be fetched
// during a later one.
relay::Relay& theRelay() {
  static relay::Relay* made = [] {
    auto* r = new relay::Relay;
    r->cfg.WebhookToken = "hook-token";
    config::RelayHotel hotel{"hotel-a", "key-a", ""};
    r->cfg.Hotels.push_back(hotel);
    r->hotels.emplace(hotel.EnterpriseID, hotel);
    r->store = std::make_unique<MemoryStore>();
    return r;
  }();
  return *made;
}

// The loader takes a path, so the text goes into one reused memory file that it opens through
// /proc/self/fd.
void loadConfig(std::string_view text) {
  static const int fd = [] {
    int made = memfd_create("velmaro-fuzz-relay", 0);
    if (made < 0) std::abort();
    return made;
  }();
  // Drops the previous input first; otherwise a shorter text would keep the tail of a longer one.
  if (ftruncate(fd, 0) != 0) std::abort();
  for (size_t done = 0; done < text.size();) {
    ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote <= 0) std::abort();
    done += static_cast<size_t>(wrote);
  }
  (void)config::LoadRelayConfig("/proc/self/fd/" + std::to_string(fd));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this check data[0] would be read from an empty input and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  common::Request request;
  switch (data[0] % 3) {
    case 0:
      loadConfig(rest);
      break;
    case 1:
      request.method = "POST";
      request.path = "/webhook/mews";
      request.rawQuery = "Token=hook-token";
      request.body = std::string(rest);
      (void)relay::HandleWebhook(request, theRelay());
      break;
    // Remainder 2 lands here, and the top bit picks the method: 0x02 gives GET, while 0x80 is 128,
    // also remainder 2, and gives POST. The line "hotel-a/x key-a" becomes path /hotels/hotel-a/x
    // with key key-a; without a blank the whole line is the path and no key is sent.
    default: {
      // "<what after /hotels/> <key>\n<body>"
      const auto lineEnd = rest.find('\n');
      const std::string_view line = rest.substr(0, lineEnd);
      const auto blank = line.find(' ');
      request.method = (data[0] & 0x80) != 0 ? "POST" : "GET";
      request.path = "/hotels/" + std::string(line.substr(0, blank));
      request.rawQuery = "wait=0";
      if (blank != std::string_view::npos)
        request.headers.push_back({"X-API-Key", std::string(line.substr(blank + 1))});
      if (lineEnd != std::string_view::npos) request.body = std::string(rest.substr(lineEnd + 1));
      (void)relay::HandleHotel(request, theRelay());
      break;
    }
  }
  return 0;
}
