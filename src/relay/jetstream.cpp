#include "relay/jetstream.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log.h"

#include <fmt/format.h>
#include <nats/nats.h>

namespace velmaro::relay {

namespace {

using common::Json;

constexpr std::string_view kSubjectPrefix = "velmaro.mews.";
// How long a webhook's publish waits for JetStream: past it Mews is told to
// send it again rather than kept waiting (it gives up after 5 s).
constexpr int64_t kPublishWaitMs = 1000;
// How long an acknowledgement or the stream's set-up waits for JetStream.
constexpr int64_t kRequestWaitMs = 3000;
constexpr auto kSetupRetry = std::chrono::seconds(1);
// How often the stream is looked at (NATS may come back without it).
constexpr auto kStreamCheck = std::chrono::seconds(2);
// The longest one pull request of a fetch waits at JetStream; a fetch's wait
// is made of such slices.
constexpr auto kPullSlice = std::chrono::milliseconds(10'000);
// How long past its expiry a pull request's end may come before the server
// is taken to have lost it.
constexpr auto kPullGrace = std::chrono::milliseconds(2'000);
// After a fetch's first message, how long it waits for what else is there.
constexpr auto kDrainWait = std::chrono::milliseconds(300);
constexpr auto kRetryPull = std::chrono::milliseconds(250);
// The shortest wait of a pull request for a fetch's first message.
constexpr auto kPullMinimum = std::chrono::milliseconds(50);
// How long a consumer's creation may go unanswered before it is asked again.
constexpr auto kCreateWait = std::chrono::milliseconds(5'000);
// Consumers made at once for hotels that have not fetched yet.
constexpr int kBackgroundCreates = 16;
// A closed subscription is destroyed this long after, when no delivery of
// it can still be under way.
constexpr auto kSubscriptionLinger = std::chrono::milliseconds(5'000);
constexpr auto kTick = std::chrono::milliseconds(100);
// How often a fetch of a hotel may end the hotel's fetch before it.
constexpr auto kTakeoverGap = std::chrono::milliseconds(500);
// Every hotel's lag is read once in this time.
constexpr auto kLagCycle = std::chrono::milliseconds(15'000);

// The detail is the client's last error on the calling thread, so call this right after the
// failure, before another NATS call can replace it. Without a detail the status's general text is
// used; a jerr of 0 adds nothing.
std::string natsError(std::string_view what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  const char* detail = nats_GetLastError(nullptr);
  std::string text = detail != nullptr && *detail != '\0' ? detail : natsStatus_GetText(s);
  if (jerr != 0) text += fmt::format(" (JetStream error {})", static_cast<int>(jerr));
  return fmt::format("{}: {}", what, text);
}

// An empty part is refused, so a token with two dots in a row fails here.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// For the token parts that have no known value to compare with; they must at least have the form
// of an EnterpriseId.
bool nameToken(std::string_view s) { return config::ValidEnterpriseID(s); }

// The parts are views into s, which must outlive them. Empty parts are kept: "a..b" gives "a", ""
// and "b", and an empty string gives one empty part. For the last part the count is huge and
// substr cuts it at the end.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One fetch of a hotel, from StartFetch to the call of its `done`.
struct FetchState {
  uint64_t ticket = 0;
  std::string hotel;
  int max = 0;
  std::chrono::steady_clock::time_point deadline;
  MessageStore::FetchDone done;
  std::vector<StoredMessage> got;
  // After the first message: what else is there now is asked for at once,
  // and the fetch ends when that is in or by drainUntil.
  bool draining = false;
  std::chrono::steady_clock::time_point drainUntil;
  // Pull requests of the first message still open (more than one after a
  // reconnection), and when to ask again after JetStream refused one.
  int firstPulls = 0;
  std::optional<std::chrono::steady_clock::time_point> retryAt;
  // Waiting its turn to take over from the hotel's fetch (see StartFetch).
  bool queued = false;
};

class JetStreamStore;

// One pull request at JetStream, with the subscription of its own inbox that
// takes its replies. Kept until its end is known (its batch in, its expiry
// answered, or past it), so whatever JetStream hands it after its fetch ended
// is made available again at once rather than lost until the ack wait.
struct Pull {
  JetStreamStore* store = nullptr;
  uint64_t ticket = 0;
  bool drain = false;
  int batch = 0;
  int received = 0;
  natsSubscription* sub = nullptr;
  std::chrono::steady_clock::time_point endsBy;
  bool closed = false;
  std::chrono::steady_clock::time_point closedAt;
};

struct HotelState {
  bool consumerReady = false;
  bool creating = false;
  std::chrono::steady_clock::time_point createSentAt;
  uint64_t current = 0;          // the ticket of the hotel's fetch, or 0
  std::vector<uint64_t> queued;  // fetches waiting their turn, oldest first
  std::chrono::steady_clock::time_point lastTakeover;
};

// Calls made once the store's lock is let go (a fetch's `done`).
using Later = std::vector<std::function<void()>>;

void runLater(Later& later) {
  for (auto& fn : later) fn();
  later.clear();
}

// The stream sequence in an acknowledgement subject (0 when it has none).
uint64_t sequenceOf(std::string_view ackSubject) {
  const auto parts = split(ackSubject);
  const std::size_t at = parts.size() == 9 ? 5 : parts.size() >= 11 ? 7 : 0;
  uint64_t seq = 0;
  if (at == 0) return 0;
  std::from_chars(parts[at].data(), parts[at].data() + parts[at].size(), seq);
  return seq;
}

class JetStreamStore final : public MessageStore {
 public:
  explicit JetStreamStore(const config::RelayConfig& cfg) : cfg_(cfg) {
    for (const auto& hotel : cfg_.Hotels) hotels_[hotel.EnterpriseID];
  }

  ~JetStreamStore() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable()) timer_.join();
    if (upkeep_.joinable()) upkeep_.join();
    if (nc_ != nullptr) natsConnection_Close(nc_);
    // A delivery under way when the connection closed finds stopping_ set
    // and leaves the store alone; give it the moment it needs to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu_);
    for (auto& [id, pull] : pulls_) natsSubscription_Destroy(pull->sub);
    if (admin_ != nullptr) natsSubscription_Destroy(admin_);
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    if (opts_ != nullptr) natsOptions_Destroy(opts_);
  }

  common::Result<void> Connect() {
    std::vector<const char*> servers;
    for (const auto& s : cfg_.NATSServers) servers.push_back(s.c_str());
    // Every subscription's messages go through the library's few delivery
    // threads rather than a thread per subscription.
    natsStatus s = nats_SetMessageDeliveryPoolSize(2);
    if (s == NATS_OK) s = natsOptions_Create(&opts_);
    if (s == NATS_OK) s = natsOptions_SetServers(opts_, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK) s = natsOptions_SetName(opts_, "velmaro-relay");
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts_, 250);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts_, 5000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts_, 2);
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts_, true, nullptr, nullptr);
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts_, true);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts_, &JetStreamStore::onReconnected, this);
    if (s != NATS_OK) return common::Fail(natsError("NATS options", s), common::ErrorKind::InvalidInput);
    s = natsConnection_Connect(&nc_, opts_);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return common::Fail(natsError("connect to NATS", s));
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kRequestWaitMs;
    s = natsConnection_JetStream(&js_, nc_, &jo);
    if (s != NATS_OK) return common::Fail(natsError("JetStream context", s));
    natsInbox* inbox = nullptr;
    s = natsInbox_Create(&inbox);
    if (s != NATS_OK) return common::Fail(natsError("inbox", s));
    prefix_ = inbox;
    natsInbox_Destroy(inbox);
    const std::string admin = prefix_ + ".a.>";
    s = natsConnection_Subscribe(&admin_, nc_, admin.c_str(), &JetStreamStore::onAdminMessage, this);
    if (s != NATS_OK) return common::Fail(natsError("subscribe", s));
    timer_ = std::thread([this] { timerLoop(); });
    upkeep_ = std::thread([this] { upkeepLoop(); });
    return {};
  }

  common::Result<bool> Publish(const std::string& enterpriseID, std::string_view body,
                               const std::string& messageID) override {
    // Without a connection the client would hold the message for the
    // reconnection: answered at once instead, so Mews sends it again.
    if (!connected()) return common::Fail("not connected to NATS", common::ErrorKind::PeerUnreachable);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kPublishWaitMs;
    if (!messageID.empty()) po.MsgId = messageID.c_str();
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const std::string subject = SubjectOf(enterpriseID);
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), body.data(), static_cast<int>(body.size()), &po, &jerr);
    if (s != NATS_OK) {
      // No stream takes the subject (NATS came back without its store): made again now.
      if (s == NATS_NO_RESPONDERS || jerr == JSStreamNotFoundErr) streamLost();
      return common::Fail(natsError("publish", s, jerr), common::ErrorKind::PeerUnreachable);
    }
    const bool fresh = !ack->Duplicate;
    jsPubAck_Destroy(ack);
    return fresh;
  }

  uint64_t StartFetch(const std::string& enterpriseID, int max, std::chrono::milliseconds wait,
                      FetchDone done) override {
    Later later;
    uint64_t ticket = 0;
    {
      std::lock_guard lock(mu_);
      ticket = ++nextTicket_;
      auto& hotel = hotels_[enterpriseID];
      const auto now = std::chrono::steady_clock::now();
      if (!connected()) {
        later.push_back([done = std::move(done)] {
          done(common::Fail("not connected to NATS", common::ErrorKind::PeerUnreachable));
        });
      } else {
        FetchState f;
        f.ticket = ticket;
        f.hotel = enterpriseID;
        f.max = max;
        f.deadline = now + wait;
        f.done = std::move(done);
        auto it = fetches_.emplace(ticket, std::move(f)).first;
        if (interrupted_) {
          finishLocked(it, later);
        } else if (hotel.current != 0 && now - hotel.lastTakeover < kTakeoverGap) {
          // Fetches of one hotel in a row, each ending the one before: one
          // takes over per kTakeoverGap, the newest first, so a hotel asking
          // in a loop (or hundreds of times at once) costs little.
          it->second.queued = true;
          hotel.queued.push_back(ticket);
          queuedHotels_.insert(enterpriseID);
        } else {
          takeOverLocked(hotel, it, later);
        }
      }
    }
    runLater(later);
    return ticket;
  }

  void CancelFetch(uint64_t ticket) override {
    Later later;
    {
      std::lock_guard lock(mu_);
      auto it = fetches_.find(ticket);
      if (it == fetches_.end()) return;
      for (const auto& m : it->second.got) nakLocked(m.ackToken);
      it->second.got.clear();
      finishLocked(it, later);
    }
    runLater(later);
  }

  common::Result<void> Ack(const std::string& enterpriseID, const std::vector<std::string>& ackTokens) override {
    const std::string consumer = ConsumerOf(enterpriseID);
    for (const auto& token : ackTokens) {
      if (!IsAckToken(token, cfg_.Stream, consumer)) {
        return common::Fail("not an acknowledgement of this hotel's messages", common::ErrorKind::InvalidInput);
      }
    }
    if (ackTokens.empty()) return {};
    if (!connected()) return common::Fail("not connected to NATS", common::ErrorKind::PeerUnreachable);
    natsStatus s = NATS_OK;
    for (std::size_t i = 0; s == NATS_OK && i + 1 < ackTokens.size(); ++i) {
      s = natsConnection_PublishString(nc_, ackTokens[i].c_str(), "+ACK");
    }
    // The last one waits for JetStream's answer; the consumer takes one
    // connection's acknowledgements in order, so the others are in by then.
    natsMsg* reply = nullptr;
    if (s == NATS_OK) s = natsConnection_RequestString(&reply, nc_, ackTokens.back().c_str(), "+ACK", kRequestWaitMs);
    if (reply != nullptr) natsMsg_Destroy(reply);
    if (s != NATS_OK) return common::Fail(natsError("acknowledge", s), common::ErrorKind::PeerUnreachable);
    return {};
  }

  std::map<std::string, uint64_t> Lags() override {
    std::lock_guard lock(lagMu_);
    return lags_;
  }

  std::size_t MaxBody() override {
    const int64_t payload = maxPayload_.load();
    return payload > static_cast<int64_t>(kHeaderRoom) ? static_cast<std::size_t>(payload) - kHeaderRoom : 0;
  }

  void Interrupt() override {
    Later later;
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
      while (!fetches_.empty()) finishLocked(fetches_.begin(), later);
    }
    runLater(later);
  }

  std::optional<std::string> NotReady() override {
    if (!connected()) return "not connected to NATS";
    std::lock_guard lock(mu_);
    if (!streamOk_) return streamError_.empty() ? "stream " + cfg_.Stream + " not set up yet" : streamError_;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kHeaderRoom = 512;  // the message id header, with room to spare

  bool connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

  // Makes `token`'s message available again at once.
  void nakLocked(const std::string& token) {
    if (!token.empty()) natsConnection_PublishString(nc_, token.c_str(), "-NAK");
  }

  // `it` becomes the hotel's fetch; the one before it (the hotel asks again:
  // its connector started again, or a second one runs) ends empty.
  void takeOverLocked(HotelState& hotel, std::map<uint64_t, FetchState>::iterator it, Later& later) {
    if (auto old = fetches_.find(hotel.current); hotel.current != 0 && old != fetches_.end()) {
      for (const auto& m : old->second.got) nakLocked(m.ackToken);
      old->second.got.clear();
      finishLocked(old, later);
      hotel.lastTakeover = std::chrono::steady_clock::now();
    }
    hotel.current = it->first;
    if (hotel.consumerReady) {
      beginLocked(it->second);
    } else {
      ensureConsumerLocked(it->second.hotel, hotel);
    }
  }

  void unqueueLocked(HotelState& hotel, const FetchState& f) {
    std::erase(hotel.queued, f.ticket);
    if (hotel.queued.empty()) queuedHotels_.erase(f.hotel);
  }

  void finishLocked(std::map<uint64_t, FetchState>::iterator it, Later& later) {
    auto& hotel = hotels_[it->second.hotel];
    if (hotel.current == it->first) hotel.current = 0;
    if (it->second.queued) unqueueLocked(hotel, it->second);
    later.push_back(
        [done = std::move(it->second.done), got = std::move(it->second.got)]() mutable { done(std::move(got)); });
    fetches_.erase(it);
  }

  void failLocked(std::map<uint64_t, FetchState>::iterator it, const std::string& why, Later& later) {
    auto& hotel = hotels_[it->second.hotel];
    if (hotel.current == it->first) hotel.current = 0;
    if (it->second.queued) unqueueLocked(hotel, it->second);
    for (const auto& m : it->second.got) nakLocked(m.ackToken);
    later.push_back(
        [done = std::move(it->second.done), why] { done(common::Fail(why, common::ErrorKind::PeerUnreachable)); });
    fetches_.erase(it);
  }

  // Asks for the fetch's first message, or, once its wait is over (a fetch
  // with wait 0), for whatever is there now.
  void beginLocked(FetchState& f) {
    const auto now = std::chrono::steady_clock::now();
    if (now + kPullMinimum < f.deadline) {
      issuePullLocked(f, false);
      return;
    }
    f.draining = true;
    f.drainUntil = now + kDrainWait;
    issuePullLocked(f, true);
  }

  // Asks JetStream for the fetch's first message (waiting up to a slice of
  // the fetch's time), or once draining for what else is there now.
  void issuePullLocked(FetchState& f, bool drain) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(f.deadline - now);
    const auto expires = std::clamp<std::chrono::milliseconds>(left, kPullMinimum, kPullSlice);
    auto pull = std::make_unique<Pull>();
    pull->store = this;
    pull->ticket = f.ticket;
    pull->drain = drain;
    pull->batch = drain ? f.max - static_cast<int>(f.got.size()) : 1;
    pull->endsBy = now + (drain ? kDrainWait : expires) + kPullGrace;
    const uint64_t id = ++nextPull_;
    const std::string inbox = fmt::format("{}.p{}", prefix_, id);
    natsStatus s = natsConnection_Subscribe(&pull->sub, nc_, inbox.c_str(), &JetStreamStore::onPullMessage, pull.get());
    if (s != NATS_OK) {
      // Tried again by the timer until the fetch's time is up.
      f.retryAt = now + kRetryPull;
      return;
    }
    const std::string request =
        drain ? fmt::format(R"({{"batch":{},"no_wait":true}})", pull->batch)
              : fmt::format(R"({{"batch":1,"expires":{}}})", int64_t{expires.count()} * 1'000'000);
    const std::string subject = fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", cfg_.Stream, ConsumerOf(f.hotel));
    s = natsConnection_PublishRequest(nc_, subject.c_str(), inbox.c_str(), request.data(),
                                      static_cast<int>(request.size()));
    if (s != NATS_OK) {
      closePullLocked(*pull);
      f.retryAt = now + kRetryPull;
    } else if (!drain) {
      ++f.firstPulls;
    }
    pulls_.emplace(id, std::move(pull));
  }

  void closePullLocked(Pull& pull) {
    if (pull.closed) return;
    pull.closed = true;
    pull.closedAt = std::chrono::steady_clock::now();
    natsSubscription_Unsubscribe(pull.sub);
    if (auto f = fetches_.find(pull.ticket); f != fetches_.end() && !pull.drain) --f->second.firstPulls;
  }

  static void onPullMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* pull = static_cast<Pull*>(closure);
    pull->store->pullMessage(*pull, msg);
    natsMsg_Destroy(msg);
  }

  void pullMessage(Pull& pull, natsMsg* msg) {
    Later later;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      const char* reply = natsMsg_GetReply(msg);
      const bool message = reply != nullptr && std::string_view(reply).starts_with("$JS.ACK.");
      if (!message) {
        pullStatusLocked(pull, msg, later);
      } else {
        const std::string token = reply;
        if (pull.closed) {
          nakLocked(token);
        } else {
          if (++pull.received >= pull.batch) closePullLocked(pull);
          auto f = fetches_.find(pull.ticket);
          if (f == fetches_.end() || static_cast<int>(f->second.got.size()) >= f->second.max) {
            nakLocked(token);
          } else {
            auto& fetch = f->second;
            fetch.got.push_back(
                {sequenceOf(token),
                 std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))), token});
            if (static_cast<int>(fetch.got.size()) >= fetch.max) {
              finishLocked(f, later);
            } else if (!fetch.draining) {
              fetch.draining = true;
              fetch.drainUntil = std::chrono::steady_clock::now() + kDrainWait;
              issuePullLocked(fetch, true);
            }
          }
        }
      }
    }
    runLater(later);
  }

  // A reply without a message: "404 No Messages", "408 Request Timeout", a
  // "100" heartbeat, or a refusal ("409 Exceeded MaxWaiting", ...).
  void pullStatusLocked(Pull& pull, natsMsg* msg, Later& later) {
    const char* status = nullptr;
    if (natsMsgHeader_Get(msg, "Status", &status) != NATS_OK || status == nullptr) return;
    const std::string_view code(status);
    if (code == "100" || pull.closed) return;
    closePullLocked(pull);
    auto f = fetches_.find(pull.ticket);
    if (f == fetches_.end()) return;
    auto& fetch = f->second;
    if (pull.drain) {
      finishLocked(f, later);
      return;
    }
    if (fetch.draining || fetch.firstPulls > 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= fetch.deadline) {
      finishLocked(f, later);
    } else if (code == "404" || code == "408") {
      beginLocked(fetch);
    } else {
      const char* why = nullptr;
      natsMsgHeader_Get(msg, "Description", &why);
      logRarelyHere("pull", fmt::format("[relay] JetStream refused a fetch: {} {}", code, why ? why : ""));
      fetch.retryAt = now + kRetryPull;
    }
  }

  // Makes the hotel's durable consumer (once per process, and again after
  // the stream was lost) with a request that holds no thread.
  void ensureConsumerLocked(const std::string& id, HotelState& hotel) {
    if (hotel.creating) return;
    setCreatingLocked(hotel, true);
    hotel.createSentAt = std::chrono::steady_clock::now();
    const std::string consumer = ConsumerOf(id);
    // Each message on its own: a fetch whose answer never reached the hotel
    // leaves its messages unacknowledged, and they come again after the ack
    // wait, even when the hotel acknowledged newer ones.
    const Json request{{"stream_name", cfg_.Stream},
                       {"config",
                        {{"durable_name", consumer},
                         {"deliver_policy", "all"},
                         {"ack_policy", "explicit"},
                         {"ack_wait", cfg_.AckWaitSeconds * int64_t{1'000'000'000}},
                         {"max_deliver", -1},
                         {"filter_subject", SubjectOf(id)}}}};
    const std::string body = request.dump();
    const std::string subject = fmt::format("$JS.API.CONSUMER.DURABLE.CREATE.{}.{}", cfg_.Stream, consumer);
    const std::string reply = fmt::format("{}.a.c.{}", prefix_, id);
    if (natsConnection_PublishRequest(nc_, subject.c_str(), reply.c_str(), body.data(),
                                      static_cast<int>(body.size())) != NATS_OK) {
      setCreatingLocked(hotel, false);  // tried again by the timer while a fetch waits
    }
  }

  static void onAdminMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<JetStreamStore*>(closure)->adminMessage(msg);
    natsMsg_Destroy(msg);
  }

  // Answers to the requests ensureConsumerLocked and refreshLags send.
  void adminMessage(natsMsg* msg) {
    const std::string_view subject = natsMsg_GetSubject(msg);
    const std::string_view rest = subject.substr(std::min(subject.size(), prefix_.size() + 3));  // "<prefix>.a."
    if (rest.size() < 3 || rest[1] != '.') return;
    const std::string id(rest.substr(2));
    auto parsed = common::ParseJSON(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    if (!parsed || !parsed->is_object()) return;
    const Json& answer = *parsed;
    const auto error = answer.find("error");
    const int errCode = error != answer.end() && error->is_object() ? error->value("err_code", 0) : 0;
    if (rest[0] == 'i') {
      if (errCode == JSConsumerNotFoundErr) {
        // A hotel that has not fetched since its consumer was made (or lost):
        // made now, a few at a time, so its lag shows and its first fetch is quick.
        std::lock_guard lock(mu_);
        if (auto h = hotels_.find(id); !stopping_ && h != hotels_.end() && creating_ < kBackgroundCreates) {
          h->second.consumerReady = false;
          ensureConsumerLocked(id, h->second);
        }
      }
      if (errCode == 0) recordLag(id, answer);
      return;
    }
    if (rest[0] != 'c') return;
    if (errCode == 0) recordLag(id, answer);
    Later later;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      auto h = hotels_.find(id);
      if (h == hotels_.end()) return;
      auto& hotel = h->second;
      setCreatingLocked(hotel, false);
      auto f = fetches_.find(hotel.current);
      if (error != answer.end()) {
        const std::string why = error->is_object() ? error->value("description", std::string("error")) : "error";
        if (errCode == JSStreamNotFoundErr) {
          streamLostLocked();  // the fetch waits for the stream to be made again
        } else {
          logRarelyHere("consumer", fmt::format("[relay] Consumer {} not made: {}", ConsumerOf(id), why));
          if (f != fetches_.end()) failLocked(f, "create consumer: " + why, later);
        }
      } else {
        hotel.consumerReady = true;
        // Asked afresh even when earlier pull requests are open: they went to
        // a consumer that was not there (the stream was lost meanwhile).
        if (f != fetches_.end() && !f->second.draining) beginLocked(f->second);
      }
    }
    runLater(later);
  }

  void recordLag(const std::string& id, const Json& info) {
    const uint64_t lag = info.value("num_pending", uint64_t{0}) + info.value("num_ack_pending", uint64_t{0});
    std::lock_guard lock(lagMu_);
    lags_[id] = lag;
  }

  void setCreatingLocked(HotelState& hotel, bool creating) {
    if (hotel.creating == creating) return;
    hotel.creating = creating;
    creating_ += creating ? 1 : -1;
  }

  static void onReconnected(natsConnection*, void* closure) {
    auto* self = static_cast<JetStreamStore*>(closure);
    std::lock_guard lock(self->mu_);
    if (self->stopping_) return;
    // Pull requests may have been lost with the server: asked again. A
    // message that comes through the old one too is taken all the same.
    for (auto& [ticket, fetch] : self->fetches_) {
      if (fetch.draining || fetch.queued) continue;
      if (self->hotels_[fetch.hotel].consumerReady) self->beginLocked(fetch);
    }
    self->checkStreamNow_ = true;
    self->wake_.notify_all();
  }

  void streamLost() {
    std::lock_guard lock(mu_);
    streamLostLocked();
  }

  void streamLostLocked() {
    if (streamOk_) streamError_ = "stream " + cfg_.Stream + " not found";
    streamOk_ = false;
    checkStreamNow_ = true;
    wake_.notify_all();
  }

  void logRarelyHere(const std::string& cause, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = lastLog_.try_emplace(cause, now);
    if (!fresh) {
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
    common::LogLine(line);
  }

  // Deadlines of fetches and pull requests, retries, the end of closed
  // subscriptions, and the lag figures, a slice of the hotels at a time.
  void timerLoop() {
    std::size_t lagNext = 0;
    uint64_t ticks = 0;
    const std::size_t lagSlice =
        std::max<std::size_t>(1, (cfg_.Hotels.size() * kTick.count() + kLagCycle.count() - 1) / kLagCycle.count());
    std::unique_lock lock(mu_);
    while (!stopping_) {
      wake_.wait_for(lock, kTick);
      if (stopping_) break;
      Later later;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pulls_.begin(); it != pulls_.end();) {
        Pull& pull = *it->second;
        if (pull.closed && now - pull.closedAt > kSubscriptionLinger) {
          natsSubscription_Destroy(pull.sub);
          it = pulls_.erase(it);
          continue;
        }
        if (!pull.closed && now > pull.endsBy) {
          closePullLocked(pull);
          // No end came: the server lost the request or the hotel's consumer.
          if (auto f = fetches_.find(pull.ticket);
              f != fetches_.end() && !pull.drain && !f->second.draining && f->second.firstPulls == 0) {
            auto& hotel = hotels_[f->second.hotel];
            hotel.consumerReady = false;
            ensureConsumerLocked(f->second.hotel, hotel);
          }
        }
        ++it;
      }
      for (auto it = fetches_.begin(); it != fetches_.end();) {
        auto next = std::next(it);
        auto& f = it->second;
        auto& hotel = hotels_[f.hotel];
        if (f.queued) {
          if (now >= f.deadline) finishLocked(it, later);
          it = next;
          continue;
        }
        // A fetch whose hotel's consumer is being made waits for it a while
        // past its own time (a first fetch with wait 0 gets what is there).
        const bool making = hotel.creating && now < f.deadline + kCreateWait;
        if ((f.draining && now >= f.drainUntil) || (!f.draining && now >= f.deadline && !making)) {
          finishLocked(it, later);
        } else if (!f.draining && f.firstPulls == 0) {
          if (!hotel.consumerReady) {
            if (!hotel.creating || now - hotel.createSentAt > kCreateWait) {
              setCreatingLocked(hotel, false);
              if (streamOk_) ensureConsumerLocked(f.hotel, hotel);
            }
          } else if (f.retryAt && now >= *f.retryAt) {
            f.retryAt.reset();
            beginLocked(f);
          }
        }
        it = next;
      }
      // The newest queued fetch of each hotel whose turn came takes over.
      for (auto h = queuedHotels_.begin(); h != queuedHotels_.end();) {
        const std::string id = *h++;
        auto& hotel = hotels_[id];
        if (hotel.queued.empty() || now - hotel.lastTakeover < kTakeoverGap) continue;
        auto f = fetches_.find(hotel.queued.back());
        if (f == fetches_.end()) continue;
        unqueueLocked(hotel, f->second);
        f->second.queued = false;
        takeOverLocked(hotel, f, later);
      }
      if (++ticks % 10 == 0) {
        // Creations that got no answer (NATS went away meanwhile) are forgotten.
        for (auto& [id, hotel] : hotels_) {
          if (hotel.creating && now - hotel.createSentAt > kCreateWait) setCreatingLocked(hotel, false);
        }
      }
      if (connected()) maxPayload_.store(natsConnection_GetMaxPayload(nc_));
      if (connected() && streamOk_ && !cfg_.Hotels.empty()) {
        for (std::size_t i = 0; i < lagSlice; ++i, ++lagNext) {
          const auto& id = cfg_.Hotels[lagNext % cfg_.Hotels.size()].EnterpriseID;
          const std::string subject = fmt::format("$JS.API.CONSUMER.INFO.{}.{}", cfg_.Stream, ConsumerOf(id));
          const std::string reply = fmt::format("{}.a.i.{}", prefix_, id);
          natsConnection_PublishRequest(nc_, subject.c_str(), reply.c_str(), "", 0);
        }
      }
      lock.unlock();
      runLater(later);
      lock.lock();
    }
  }

  // The stream: made or brought up to date at the start, looked at every few
  // seconds, and made again (with the consumers of the hotels that wait) when
  // NATS lost it.
  void upkeepLoop() {
    bool made = false;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      std::optional<std::string> failure;
      bool remade = false;
      if (!connected()) {
        failure = "not connected to NATS";
      } else if (!made) {
        if (auto r = setUpStream(); !r) {
          failure = r.error().message;
        } else {
          made = true;
          common::Logf("[relay] JetStream stream {} ready for {} hotels", cfg_.Stream, cfg_.Hotels.size());
        }
      } else {
        jsStreamInfo* si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = js_GetStreamInfo(&si, js_, cfg_.Stream.c_str(), nullptr, &jerr);
        if (si != nullptr) jsStreamInfo_Destroy(si);
        if (s != NATS_OK && jerr == JSStreamNotFoundErr) {
          common::Logf("[relay] JetStream stream {} not found: making it again", cfg_.Stream);
          if (auto r = setUpStream(); !r) {
            failure = r.error().message;
          } else {
            remade = true;
          }
        } else if (s != NATS_OK) {
          failure = natsError("stream info " + cfg_.Stream, s, jerr);
        }
      }
      lock.lock();
      if (failure) {
        if (streamOk_ || streamError_ != *failure) common::Logf("[relay] JetStream not ready: {}", *failure);
        streamOk_ = false;
        streamError_ = *failure;
      } else {
        streamOk_ = true;
        streamError_.clear();
      }
      if (remade) {
        for (auto& [id, hotel] : hotels_) {
          hotel.consumerReady = false;
          setCreatingLocked(hotel, false);
        }
        for (auto& [ticket, fetch] : fetches_) {
          if (!fetch.draining && !fetch.queued) ensureConsumerLocked(fetch.hotel, hotels_[fetch.hotel]);
        }
        common::Logf("[relay] JetStream stream {} made again", cfg_.Stream);
      }
      if (stopping_) break;
      wake_.wait_for(lock, failure ? kSetupRetry : kStreamCheck, [this] { return stopping_ || checkStreamNow_; });
      checkStreamNow_ = false;
    }
  }

  common::Result<void> setUpStream() {
    const std::string subjects = std::string(kSubjectPrefix) + ">";
    const char* subjectList[] = {subjects.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = cfg_.Stream.c_str();
    sc.Subjects = subjectList;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    sc.Retention = js_LimitsPolicy;
    sc.Discard = js_DiscardOld;
    sc.MaxAge = cfg_.RetentionDays * 24 * 3600 * int64_t{1'000'000'000};
    sc.Replicas = cfg_.Replicas;
    if (cfg_.DuplicateWindowSeconds > 0) sc.Duplicates = cfg_.DuplicateWindowSeconds * int64_t{1'000'000'000};
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddStream(&si, js_, &sc, nullptr, &jerr);
    if (s != NATS_OK && jerr == JSStreamNameExistErr) {
      jerr = static_cast<jsErrCode>(0);
      s = js_UpdateStream(&si, js_, &sc, nullptr, &jerr);
    }
    if (si != nullptr) jsStreamInfo_Destroy(si);
    if (s != NATS_OK) return common::Fail(natsError("create stream " + cfg_.Stream, s, jerr));
    return {};
  }

  const config::RelayConfig cfg_;
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* admin_ = nullptr;
  std::string prefix_;
  std::atomic<int64_t> maxPayload_{1 << 20};

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool interrupted_ = false;
  bool streamOk_ = false;
  bool checkStreamNow_ = false;
  std::string streamError_;
  std::map<std::string, HotelState> hotels_;
  std::map<uint64_t, FetchState> fetches_;
  std::set<std::string> queuedHotels_;
  std::map<uint64_t, std::unique_ptr<Pull>> pulls_;
  int creating_ = 0;  // consumers being made now
  uint64_t nextTicket_ = 0;
  uint64_t nextPull_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> lastLog_;

  std::mutex lagMu_;
  std::map<std::string, uint64_t> lags_;

  std::thread timer_;
  std::thread upkeep_;
};

}  // namespace

// The id goes in unchanged, so it must be a single subject token: a dot or wildcard would name
// other subjects.
std::string SubjectOf(std::string_view enterpriseID) { return std::string(kSubjectPrefix) + std::string(enterpriseID); }

std::string ConsumerOf(std::string_view enterpriseID) { return "hotel_" + std::string(enterpriseID); }

// Ack publishes to the token as a subject, so each part is checked.
// "$JS.ACK.S.hotel_a.1.7.5.1700.0" has 9 parts and passes for stream S and consumer hotel_a; with
// hotel_b in fourth place it fails. Ten parts fit neither form and are refused.
bool IsAckToken(std::string_view token, std::string_view stream, std::string_view consumer) {
  const auto parts = split(token);
  if (parts.size() < 9 || parts[0] != "$JS" || parts[1] != "ACK") return false;
  // "$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>"
  if (parts.size() == 9) {
    if (parts[2] != stream || parts[3] != consumer) return false;
    for (std::size_t i = 4; i < 9; ++i) {
      if (!digits(parts[i])) return false;
    }
    return true;
  }
  // "$JS.ACK.<domain>.<account>.<stream>.<consumer>.<five numbers>[.<more>]"
  if (parts.size() < 11 || !nameToken(parts[2]) || !nameToken(parts[3])) return false;
  if (parts[4] != stream || parts[5] != consumer) return false;
  for (std::size_t i = 6; i < 11; ++i) {
    if (!digits(parts[i])) return false;
  }
  // Parts after the five numbers are allowed, but each must still have the form of a name.
  for (std::size_t i = 11; i < parts.size(); ++i) {
    if (!nameToken(parts[i])) return false;
  }
  return true;
}

common::Result<std::unique_ptr<MessageStore>> NewJetStreamStore(const config::RelayConfig& cfg) {
  auto store = std::make_unique<JetStreamStore>(cfg);
  if (auto r = store->Connect(); !r) return std::unexpected(r.error());
  return std::unique_ptr<MessageStore>(std::move(store));
}

}  // namespace velmaro::relay
