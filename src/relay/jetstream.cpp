/*
 * Stores each hotel's webhooks in one JetStream stream and hands them back through a durable pull
 * consumer per hotel. Connect runs once, before the store is shared. After that Publish, Fetch,
 * Lag and a non-empty Ack go through ensureSetUp, which makes the stream and consumers on first
 * success and then costs one atomic read. Fetch gives out a message's reply subject as its ack
 * token, and Ack publishes to that subject once IsAckToken has tied it to the hotel's consumer.
 * Callers on several threads share the connection, two atomic flags and the set-up state under
 * setupMu_.
 */
#include "relay/jetstream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"

#include <fmt/format.h>
#include <nats/nats.h>

namespace velmaro::relay {

namespace {

// The final dot matters: SubjectOf appends one id and setUp appends ">", so "velmaro.mews.abc"
// falls under the stream's "velmaro.mews.>".
constexpr std::string_view kSubjectPrefix = "velmaro.mews.";
// How long a publish or an API request waits for JetStream: a webhook must
// be answered within Mews's 5 s.
constexpr int64_t kRequestWaitMs = 3000;
// Calls that come sooner than this after an attempt began get its stored error instead of another
// round trip.
constexpr auto kSetupRetry = std::chrono::seconds(1);
// The longest one pull request of a fetch waits.
constexpr int64_t kFetchSliceMs = 500;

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

class JetStreamStore final : public MessageStore {
 public:
  explicit JetStreamStore(const config::RelayConfig& cfg) : cfg_(cfg) {}

  // Each pointer may still be null, as Connect can return halfway. The JetStream context was made
  // from the connection, so it goes first.
  ~JetStreamStore() override {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
    if (opts_ != nullptr) natsOptions_Destroy(opts_);
  }

  // Everything created here is kept in members, so the early returns leak nothing: the destructor
  // frees whatever was made.
  common::Result<void> Connect() {
    std::vector<const char*> servers;
    for (const auto& s : cfg_.NATSServers) servers.push_back(s.c_str());
    natsStatus s = natsOptions_Create(&opts_);
    if (s == NATS_OK) s = natsOptions_SetServers(opts_, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK) s = natsOptions_SetName(opts_, "velmaro-relay");
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts_, 250);
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts_, true, nullptr, nullptr);
    if (s != NATS_OK) return common::Fail(natsError("NATS options", s), common::ErrorKind::InvalidInput);
    s = natsConnection_Connect(&nc_, opts_);
    // A connection that is not up yet is no error here; ensureSetUp and NotReady look at its
    // status before relying on it.
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return common::Fail(natsError("connect to NATS", s));
    jsOptions jo;
    jsOptions_Init(&jo);
    // The default wait for requests through js_ that bring no options of their own, such as those
    // of setUp and Lag.
    jo.Wait = kRequestWaitMs;
    s = natsConnection_JetStream(&js_, nc_, &jo);
    if (s != NATS_OK) return common::Fail(natsError("JetStream context", s));
    return {};
  }

  common::Result<bool> Publish(const std::string& enterpriseID, std::string_view body,
                               const std::string& messageID) override {
    if (auto r = ensureSetUp(); !r) return std::unexpected(r.error());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kRequestWaitMs;
    // JetStream recognises an id it has seen within the duplicate window: the same body sent twice
    // under one id returns true, then false, and is stored once.
    if (!messageID.empty()) po.MsgId = messageID.c_str();
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const std::string subject = SubjectOf(enterpriseID);
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), body.data(), static_cast<int>(body.size()), &po, &jerr);
    // A failure does not prove that the message was not stored, since only the answer may have
    // been lost. Sending it again under the same id within the duplicate window does no harm.
    if (s != NATS_OK) return common::Fail(natsError("publish", s, jerr), common::ErrorKind::PeerUnreachable);
    const bool fresh = !ack->Duplicate;
    jsPubAck_Destroy(ack);
    return fresh;
  }

  common::Result<std::vector<StoredMessage>> Fetch(const std::string& enterpriseID, int max,
                                                   std::chrono::milliseconds wait) override {
    if (auto r = ensureSetUp(); !r) return std::unexpected(r.error());
    const std::string subject = SubjectOf(enterpriseID);
    const std::string consumer = ConsumerOf(enterpriseID);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = cfg_.Stream.c_str();
    so.Consumer = consumer.c_str();
    natsSubscription* sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // Bound to the consumer the set-up made: the subscription's end leaves
    // the consumer, and the hotel's position, as they are.
    natsStatus s = js_PullSubscribe(&sub, js_, subject.c_str(), nullptr, nullptr, &so, &jerr);
    if (s != NATS_OK) return common::Fail(natsError("pull subscribe", s, jerr), common::ErrorKind::PeerUnreachable);
    natsMsgList list{nullptr, 0};
    // In slices, so a stopping relay answers its waiting hotels at once
    // rather than holding its stop for the whole wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    // Pulls at least once, even with a wait of 0, when the clamp raises the slice to 10 ms. A wait
    // of 1200 ms with no messages becomes slices of about 500, 500 and 200 ms. Only a timeout
    // leads to another round; messages or another error end the loop.
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      s = natsSubscription_Fetch(&list, sub, max, std::clamp<int64_t>(left.count(), 10, kFetchSliceMs), &jerr);
    } while (s == NATS_TIMEOUT && !interrupted_.load() && std::chrono::steady_clock::now() < until);
    std::vector<StoredMessage> out;
    if (s == NATS_OK) {
      for (int i = 0; i < list.Count; ++i) {
        natsMsg* msg = list.Msgs[i];
        jsMsgMetaData* meta = nullptr;
        StoredMessage m;
        // If the metadata cannot be read, the message is still handed out, with sequence 0.
        if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
          m.sequence = meta->Sequence.Stream;
          jsMsgMetaData_Destroy(meta);
        }
        // Copied, because destroying the list below frees the messages and their data.
        m.body.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        if (const char* reply = natsMsg_GetReply(msg); reply != nullptr) m.ackToken = reply;
        out.push_back(std::move(m));
      }
      natsMsgList_Destroy(&list);
    }
    // Built before the subscription is destroyed, as that call could change the client's last
    // error. A timeout is no failure: the caller gets an empty list.
    const std::string failure = s == NATS_OK || s == NATS_TIMEOUT ? "" : natsError("fetch", s, jerr);
    natsSubscription_Destroy(sub);
    if (!failure.empty()) return common::Fail(failure, common::ErrorKind::PeerUnreachable);
    return out;
  }

  // All tokens are checked before one is sent, so a foreign token among good ones leaves
  // everything unacknowledged. The check also comes before ensureSetUp, so a bad token is reported
  // as InvalidInput even while NATS is down.
  common::Result<void> Ack(const std::string& enterpriseID, const std::vector<std::string>& ackTokens) override {
    const std::string consumer = ConsumerOf(enterpriseID);
    for (const auto& token : ackTokens) {
      if (!IsAckToken(token, cfg_.Stream, consumer)) {
        return common::Fail("not an acknowledgement of this hotel's messages", common::ErrorKind::InvalidInput);
      }
    }
    // Past this point there is at least one token, which back() below needs.
    if (ackTokens.empty()) return {};
    if (auto r = ensureSetUp(); !r) return std::unexpected(r.error());
    natsStatus s = NATS_OK;
    // Sends all but the last without waiting: of three tokens, two go out here and the third as
    // the request below. After an error, some may already have been taken.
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

  common::Result<uint64_t> Lag(const std::string& enterpriseID) override {
    if (auto r = ensureSetUp(); !r) return std::unexpected(r.error());
    jsConsumerInfo* info = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const std::string consumer = ConsumerOf(enterpriseID);
    natsStatus s = js_GetConsumerInfo(&info, js_, cfg_.Stream.c_str(), consumer.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return common::Fail(natsError("consumer info", s, jerr), common::ErrorKind::PeerUnreachable);
    // Messages not yet delivered plus those delivered but not acknowledged: 7 and 3 give 10. A
    // negative count is raised to 0 first, as the cast would turn it into a huge number.
    const uint64_t lag = info->NumPending + static_cast<uint64_t>(std::max<int64_t>(info->NumAckPending, 0));
    jsConsumerInfo_Destroy(info);
    return lag;
  }

  // The flag is not cleared again, so later fetches make a single pull of at most kFetchSliceMs.
  void Interrupt() override { interrupted_.store(true); }

  std::optional<std::string> NotReady() override {
    // Checked on each call, because ensureSetUp keeps succeeding after its first success even if
    // the connection drops later.
    if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) return "not connected to NATS";
    if (auto r = ensureSetUp(); !r) return r.error().message;
    return std::nullopt;
  }

 private:
  // The stream and the hotels' consumers, made or brought up to date once per
  // process; every relay of a group does the same, with the same outcome.
  common::Result<void> ensureSetUp() {
    if (setUp_.load()) return {};
    std::lock_guard lock(setupMu_);
    // Another thread may have finished the set-up while this one waited for the lock.
    if (setUp_.load()) return {};
    const auto now = std::chrono::steady_clock::now();
    // After an attempt begun at 0 s, a call at 0.4 s gets the stored error and one at 1 s tries
    // again. tried_ keeps the first call from being measured against the default lastTry_.
    if (tried_ && now - lastTry_ < kSetupRetry) return common::Fail(lastError_, common::ErrorKind::PeerUnreachable);
    tried_ = true;
    lastTry_ = now;
    if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) {
      lastError_ = "not connected to NATS";
    } else if (auto r = setUp(); !r) {
      lastError_ = r.error().message;
    } else {
      // Set only when the stream and all consumers are in place; after a partial failure the next
      // attempt starts from the beginning.
      setUp_.store(true);
      common::Logf("[relay] JetStream stream {} ready for {} hotels", cfg_.Stream, cfg_.Hotels.size());
      return {};
    }
    common::Logf("[relay] JetStream not ready: {}", lastError_);
    return common::Fail(lastError_, common::ErrorKind::PeerUnreachable);
  }

  // Runs with setupMu_ held. The stream comes first, since the consumers are created on it.
  common::Result<void> setUp() {
    const std::string subjects = std::string(kSubjectPrefix) + ">";
    const char* subjectList[] = {subjects.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = cfg_.Stream.c_str();
    sc.Subjects = subjectList;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    // Acknowledging does not remove a message from the stream; it stays until it reaches MaxAge.
    sc.Retention = js_LimitsPolicy;
    sc.Discard = js_DiscardOld;
    // JetStream takes durations in nanoseconds: 3 days are 259200 s, or 259,200,000,000,000 ns.
    sc.MaxAge = cfg_.RetentionDays * 24 * 3600 * int64_t{1'000'000'000};
    sc.Replicas = cfg_.Replicas;
    if (cfg_.DuplicateWindowSeconds > 0) sc.Duplicates = cfg_.DuplicateWindowSeconds * int64_t{1'000'000'000};
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddStream(&si, js_, &sc, nullptr, &jerr);
    // The stream exists with other settings, so it is updated to these. The code is reset first so
    // that a later error does not carry the old one.
    if (s != NATS_OK && jerr == JSStreamNameExistErr) {
      jerr = static_cast<jsErrCode>(0);
      s = js_UpdateStream(&si, js_, &sc, nullptr, &jerr);
    }
    if (si != nullptr) jsStreamInfo_Destroy(si);
    if (s != NATS_OK) return common::Fail(natsError("create stream " + cfg_.Stream, s, jerr));

    for (const auto& hotel : cfg_.Hotels) {
      const std::string consumer = ConsumerOf(hotel.EnterpriseID);
      const std::string subject = SubjectOf(hotel.EnterpriseID);
      jsConsumerConfig cc;
      jsConsumerConfig_Init(&cc);
      cc.Durable = consumer.c_str();
      cc.FilterSubject = subject.c_str();
      // A new consumer starts at the oldest message kept, so a hotel also gets what was stored
      // before its consumer existed.
      cc.DeliverPolicy = js_DeliverAll;
      // Each message on its own: a fetch whose answer never reached the
      // hotel leaves its messages unacknowledged, and they come again
      // after the ack wait, even when the hotel acknowledged newer ones.
      cc.AckPolicy = js_AckExplicit;
      cc.AckWait = cfg_.AckWaitSeconds * int64_t{1'000'000'000};
      // No limit on redelivery: an unacknowledged message keeps coming back until the stream drops
      // it for age.
      cc.MaxDeliver = -1;
      jsConsumerInfo* ci = nullptr;
      s = js_AddConsumer(&ci, js_, cfg_.Stream.c_str(), &cc, nullptr, &jerr);
      if (ci != nullptr) jsConsumerInfo_Destroy(ci);
      if (s != NATS_OK) return common::Fail(natsError("create consumer " + consumer, s, jerr));
    }
    return {};
  }

  // An own copy, so the store does not depend on the caller's object, and the c_str() pointers
  // taken from it stay valid.
  const config::RelayConfig cfg_;
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::atomic<bool> setUp_{false};
  std::atomic<bool> interrupted_{false};
  // Guards tried_, lastTry_ and lastError_, and lets one thread at a time run setUp.
  std::mutex setupMu_;
  bool tried_ = false;
  std::chrono::steady_clock::time_point lastTry_{};
  std::string lastError_;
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
  // The stream and the consumers are set up now if NATS answers; otherwise
  // by the first request that needs them.
  (void)store->NotReady();
  return std::unique_ptr<MessageStore>(std::move(store));
}

}  // namespace velmaro::relay
