/*
 * Drives the relay's routes and its early request checks, with an in-memory store in place of
 * JetStream. A webhook posted to the router is checked and then published under its hotel, and
 * that hotel's key later fetches it and acknowledges it by token. The tests look at the store's
 * maps as well as the replies, since a refused request must leave them unchanged. CheckWebhookHead
 * and GuardOperatorPaths are called directly and return nullopt to let a request go on. The last
 * test covers the names and tokens used with JetStream itself.
 */
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "relay/handlers.h"
#include "relay/jetstream.h"
#include "relay/server.h"
#include "support/requests.h"

#include <gtest/gtest.h>

namespace velmaro::relay {
namespace {

using common::Json;
using testsupport::BodyOf;
using testsupport::RequestTo;

constexpr const char* kToken = "the-token";
const std::string kHotel = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kOther = "9b2e7c1a-2d4f-4b8e-8f1a-6c5d4e3b2a10";

// Keeps what was published, per hotel; hands out the tokens "t<n>".
class MemoryStore : public MessageStore {
 public:
  common::Result<bool> Publish(const std::string& enterpriseID, std::string_view body,
                               const std::string& messageID) override {
    // Tested before the ID is remembered: otherwise a webhook that failed while the store was down
    // would be dropped as a duplicate when it is sent again.
    if (down) return common::Fail("no JetStream", common::ErrorKind::PeerUnreachable);
    // False means already stored, which is a success and not an error. An empty ID skips the
    // check, so such messages are stored every time.
    if (!messageID.empty() && !ids.insert(messageID).second) return false;
    published[enterpriseID].push_back(std::string(body));
    return true;
  }
  // Calls done before returning and ignores the wait time. No fetch is left pending, so the handle
  // is a plain 0 and CancelFetch has nothing to do.
  uint64_t StartFetch(const std::string& enterpriseID, int max, std::chrono::milliseconds, FetchDone done) override {
    if (down) {
      done(common::Fail("no JetStream", common::ErrorKind::PeerUnreachable));
      return 0;
    }
    std::vector<StoredMessage> out;
    const auto& list = published[enterpriseID];
    for (std::size_t i = 0; i < list.size() && static_cast<int>(out.size()) < max; ++i) {
      // Sequence and token both come from the position, counted from 1 for each hotel: the first
      // message is 1 and "t1". Acknowledged messages stay in the list, so a later fetch gives them
      // again.
      out.push_back({i + 1, list[i], "t" + std::to_string(i + 1)});
    }
    done(std::move(out));
    return 0;
  }
  void CancelFetch(uint64_t) override {}
  common::Result<void> Ack(const std::string& enterpriseID, const std::vector<std::string>& tokens) override {
    // All tokens are checked before one is recorded, so the list "t1", "x" fails as a whole and
    // leaves acked as it was.
    for (const auto& t : tokens) {
      if (!t.starts_with("t")) return common::Fail("not ours", common::ErrorKind::InvalidInput);
    }
    acked[enterpriseID].insert(acked[enterpriseID].end(), tokens.begin(), tokens.end());
    return {};
  }
  std::map<std::string, uint64_t> Lags() override { return {}; }
  std::size_t MaxBody() override { return maxBody; }
  std::optional<std::string> NotReady() override { return std::nullopt; }
  void Interrupt() override {}

  bool down = false;
  std::size_t maxBody = std::size_t{1} << 20;
  std::set<std::string> ids;
  std::map<std::string, std::vector<std::string>> published;
  std::map<std::string, std::vector<std::string>> acked;
};

class RelayHandlersTest : public ::testing::Test {
 protected:
  RelayHandlersTest() {
    relay_.cfg.WebhookToken = kToken;
    // Each hotel goes both into the configured list and into the map by ID, under a key of its
    // own, so that one hotel's key can be tried on the other.
    for (const auto& [id, key] : {std::pair{kHotel, "key-a"}, std::pair{kOther, "key-b"}}) {
      config::RelayHotel hotel{id, key, ""};
      relay_.cfg.Hotels.push_back(hotel);
      relay_.hotels.emplace(id, hotel);
    }
    auto store = std::make_unique<MemoryStore>();
    // The plain pointer is taken before the move, which leaves the local unique_ptr empty. The
    // relay owns the store, and store_ stays valid for as long as relay_ keeps it.
    store_ = store.get();
    relay_.store = std::move(store);
  }

  // The token is put into the query as it stands, so a token with characters special to a URL
  // would need encoding first.
  common::Response post(const std::string& body, const std::string& token = kToken) {
    return router_.Dispatch(RequestTo("POST", "/webhook/mews?Token=" + token).Body(body));
  }

  Relay relay_;
  MemoryStore* store_;
  // Built before the constructor's body fills in the token, hotels and store, so the tests rely on
  // the handlers reading relay_ at each request. It must stay declared after relay_, because
  // members are initialised in order of declaration.
  common::Router router_ = NewRouter(relay_);
};

TEST_F(RelayHandlersTest, WebhooksAreStoredForTheirHotelOnly) {
  const std::string ours = Json{{"EnterpriseId", kHotel}, {"Events", Json::array()}}.dump();
  struct Case {
    const char* name;
    std::string body;
    std::string token;
    int status;
    Json reply;
    std::size_t storedForHotel;  // messages stored for kHotel after the case
  } const kCases[] = {
      {"a hotel's webhook", ours, kToken, 200, {{"status", "ok"}}, 1},
      {"the same again (a re-send)", ours, kToken, 200, {{"status", "ok"}}, 1},
      {"a wrong token", ours + " ", "the-tokem", 401, {{"error", "invalid webhook token"}}, 1},
      {"no token", ours + " ", "", 401, {{"error", "invalid webhook token"}}, 1},
      {"not JSON", "{", kToken, 400, {{"error", "invalid json"}}, 1},
      {"no EnterpriseId", R"({"Events": []})", kToken, 400, {{"error", "invalid EnterpriseId"}}, 1},
      {"an EnterpriseId with subject tokens",
       R"({"EnterpriseId": "x.>", "Events": []})",
       kToken,
       400,
       {{"error", "invalid EnterpriseId"}},
       1},
      {"an EnterpriseId that is no text",
       R"({"EnterpriseId": 7})",
       kToken,
       400,
       {{"error", "invalid EnterpriseId"}},
       1},
      {"another enterprise", R"({"EnterpriseId": "not-ours", "Events": []})", kToken, 200, {{"status", "ignored"}}, 1},
      {"an integration webhook",
       R"({"Action": "IntegrationCreated", "Data": {"AccessToken": "x"}})",
       kToken,
       200,
       {{"status", "ignored"}},
       1},
      {"too large", std::string(kMaxWebhookBytes + 1, ' '), kToken, 413, {{"error", "body too large"}}, 1},
      {"text after the object", ours + "{}", kToken, 400, {{"error", "invalid json"}}, 1},
  };
  // The cases share one store and run in order: the first stores a message and the count has to
  // stay at 1 through all the rest, whether they are re-sent, ignored or refused.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = post(c.body, c.token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(BodyOf(reply), c.reply);
    EXPECT_EQ(store_->published[kHotel].size(), c.storedForHotel);
  }
  EXPECT_TRUE(store_->published[kOther].empty());
  // Uses count because operator[] would itself create the entry whose absence is being checked.
  EXPECT_EQ(store_->published.count("not-ours"), 0u);
}

// A body the relay would take but JetStream could not store is refused as
// too large (Mews would send a 503 again for ever).
TEST_F(RelayHandlersTest, ABodyLargerThanTheStoreTakesIs413) {
  store_->maxBody = 1000;
  const std::string head = R"({"EnterpriseId": ")" + kHotel + R"(", "Pad": ")";
  const std::string tail = "\"}";
  // Pads to an exact total: head is 65 bytes and tail 2, so sized(1000) holds 933 letters x. A
  // size below 67 would wrap around in the unsigned subtraction.
  auto sized = [&](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  EXPECT_EQ(post(sized(1000)).status, 200);
  // One byte over the store's limit of 1000; the limit itself is still accepted above.
  EXPECT_EQ(post(sized(1001)).status, 413);
  EXPECT_EQ(store_->published[kHotel].size(), 1u);
}

// What the head alone decides, before a byte of the body is read.
TEST_F(RelayHandlersTest, AWebhookHeadIsRefusedForItsTokenOrItsSize) {
  store_->maxBody = 1000;
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> length;
    std::optional<int> status;  // nullopt: the body is read
  } const kCases[] = {
      {"a wrong token", "guess", "10", 401},
      {"no token, no length", "", std::nullopt, 401},
      {"the token, the limit", kToken, "1000", std::nullopt},
      {"the token, a byte over", kToken, "1001", 413},
      {"the token, a length past any number", kToken, "99999999999999999999999", 413},
      {"the token, chunked (no length)", kToken, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request carries no body, so the decision can rest on the query and the Content-Length
    // header alone.
    RequestTo head("POST", "/webhook/mews?Token=" + c.token);
    if (c.length) head.Header("Content-Length", *c.length);
    const auto refused = CheckWebhookHead(head, relay_);
    // Stops the test when one side has a status and the other has not, so the dereference of
    // c.status below always finds a value.
    ASSERT_EQ(refused.has_value(), c.status.has_value());
    if (refused) {
      EXPECT_EQ(refused->status, *c.status);
    }
  }
}

TEST_F(RelayHandlersTest, MetricsAndReadinessDetailNeedTheMetricsKey) {
  relay_.cfg.MetricsKey = "metrics-key";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> authorization;
    std::optional<int> status;  // nullopt: let through to the route
  } const kCases[] = {
      {"metrics, no key", "/metrics", std::nullopt, 401},
      {"metrics, wrong key", "/metrics", "Bearer metrics-kez", 401},
      {"metrics, the key not as a bearer", "/metrics", "metrics-key", 401},
      {"metrics, the key", "/metrics", "Bearer metrics-key", std::nullopt},
      {"ready, no key", "/ready", std::nullopt, 200},
      {"ready, the key", "/ready", "Bearer metrics-key", std::nullopt},
      {"another path", "/webhook/mews", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestTo request("GET", c.path);
    if (c.authorization) request.Header("Authorization", *c.authorization);
    // For /ready without the key the guard answers 200 itself, while with the key it returns
    // nullopt and the route gives the details.
    const auto reply = GuardOperatorPaths(request, relay_);
    ASSERT_EQ(reply.has_value(), c.status.has_value());
    if (reply) {
      EXPECT_EQ(reply->status, *c.status);
      // What is answered without the key must not name a hotel, the plain 200 for /ready included.
      EXPECT_EQ(reply->body.find(kHotel), std::string::npos);
    }
  }
  // Without a key set, nobody reads the metrics.
  relay_.cfg.MetricsKey.clear();
  // An empty bearer value equals an empty configured key, so a bare comparison would let this
  // request in; an unset key has to mean refusal.
  RequestTo request("GET", "/metrics");
  request.Header("Authorization", "Bearer ");
  ASSERT_TRUE(GuardOperatorPaths(request, relay_));
  EXPECT_EQ(GuardOperatorPaths(request, relay_)->status, 401);
}

TEST_F(RelayHandlersTest, AStoreThatCannotTakeAWebhookMakesMewsSendItAgain) {
  store_->down = true;
  auto reply = post(Json{{"EnterpriseId", kHotel}}.dump());
  EXPECT_EQ(reply.status, 503);
  store_->down = false;
  // The same body as the failed attempt must now be stored, and not be taken for a re-send of
  // something already kept.
  EXPECT_EQ(post(Json{{"EnterpriseId", kHotel}}.dump()).status, 200);
  EXPECT_EQ(store_->published[kHotel].size(), 1u);
}

TEST_F(RelayHandlersTest, AHotelFetchesAndAcknowledgesOnlyWithItsOwnKey) {
  // Each hotel gets one message with a different n, so a fetch that mixed them up would show in
  // the body.
  ASSERT_EQ(post(Json{{"EnterpriseId", kHotel}, {"n", 1}}.dump()).status, 200);
  ASSERT_EQ(post(Json{{"EnterpriseId", kOther}, {"n", 2}}.dump()).status, 200);

  auto own = router_.Dispatch(RequestTo("GET", "/hotels/" + kHotel + "/events?wait=0").Key("key-a"));
  ASSERT_EQ(own.status, 200);
  const Json messages = BodyOf(own)["messages"];
  ASSERT_EQ(messages.size(), 1u);
  // The body comes back as a string holding the posted text, not as nested JSON, hence the
  // comparison with dump().
  EXPECT_EQ(messages[0]["body"], Json({{"EnterpriseId", kHotel}, {"n", 1}}).dump());
  EXPECT_EQ(messages[0]["ack"], "t1");

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> key;
    std::string body;
    int status;
  } const kCases[] = {
      {"another hotel's key", "GET", "/hotels/" + kOther + "/events", "key-a", "", 401},
      {"no key", "GET", "/hotels/" + kHotel + "/events", std::nullopt, "", 401},
      {"an unknown hotel", "GET", "/hotels/nobody/events", "key-a", "", 401},
      {"no hotel at all", "GET", "/hotels/", "key-a", "", 401},
      {"acknowledging another hotel's", "POST", "/hotels/" + kOther + "/ack", "key-a", R"({"ack": ["t1"]})", 401},
      {"a foreign token", "POST", "/hotels/" + kHotel + "/ack", "key-a", R"({"ack": ["t1", "x"]})", 400},
      {"a token that is no text", "POST", "/hotels/" + kHotel + "/ack", "key-a", R"({"ack": [1]})", 400},
      {"no tokens", "POST", "/hotels/" + kHotel + "/ack", "key-a", R"({"ack": []})", 400},
      {"one token, not a list", "POST", "/hotels/" + kHotel + "/ack", "key-a", R"({"ack": "t1"})", 400},
      {"more tokens than a fetch gives", "POST", "/hotels/" + kHotel + "/ack", "key-a",
       Json{{"ack", std::vector<std::string>(kMaxFetch + 1, "t1")}}.dump(), 400},
      {"fetching by POST", "POST", "/hotels/" + kHotel + "/events", "key-a", "", 405},
      {"another path", "GET", "/hotels/" + kHotel + "/other", "key-a", "", 404},
      {"acknowledged", "POST", "/hotels/" + kHotel + "/ack", "key-a", R"({"ack": ["t1"]})", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = router_.Dispatch(RequestTo(c.method, c.path).Key(c.key).Body(c.body));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 401) {
      // An unknown hotel, a missing one and a wrong key all get the same reply, so the answer does
      // not tell which hotel IDs exist.
      EXPECT_EQ(BodyOf(reply), Json({{"error", "invalid hotel key"}}));
    }
  }
  // Exactly one "t1", from the last case: the refused calls, among them the list with one good and
  // one foreign token, recorded nothing.
  EXPECT_EQ(store_->acked[kHotel], std::vector<std::string>{"t1"});
  EXPECT_TRUE(store_->acked[kOther].empty());
}

TEST(JetStreamNamesTest, AckTokensOpenOnlyTheirOwnConsumer) {
  const std::string consumer = ConsumerOf(kHotel);
  struct Case {
    std::string token;
    bool valid;
  } const kCases[] = {
      {"$JS.ACK.VELMARO_MEWS." + consumer + ".1.12.3.1700000000000000000.0", true},
      {"$JS.ACK.hub.AccHash1.VELMARO_MEWS." + consumer + ".1.12.3.1700000000000000000.0.r4nd0m", true},
      {"$JS.ACK.VELMARO_MEWS." + ConsumerOf(kOther) + ".1.12.3.1700000000000000000.0", false},
      {"$JS.ACK.OTHER_STREAM." + consumer + ".1.12.3.1700000000000000000.0", false},
      {"$JS.ACK.VELMARO_MEWS." + consumer + ".1.12.3.1700000000000000000", false},
      {"$JS.ACK.VELMARO_MEWS." + consumer + ".1.12.3.x.0", false},
      {"$JS.ACK.VELMARO_MEWS." + consumer + ".1.12.3.17.0 extra", false},
      {"$JS.API.STREAM.DELETE.VELMARO_MEWS", false},
      {"velmaro.mews." + kOther, false},
      {"$JS.ACK.VELMARO_MEWS." + consumer + ".*.>", false},
      {"", false},
  };
  // With the consumer name as one part, the short valid form has nine parts between dots and the
  // long one twelve. One part fewer, a letter where a number belongs, trailing text or wildcards
  // make a token invalid, as does another stream or consumer.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(IsAckToken(c.token, "VELMARO_MEWS", consumer), c.valid);
  }
  // The hotel ID becomes the end of a subject, where dots and ">" have a meaning of their own;
  // this is why the webhook route must refuse an ID such as "x.>".
  EXPECT_EQ(SubjectOf(kHotel), "velmaro.mews." + kHotel);
}

}  // namespace
}  // namespace velmaro::relay
