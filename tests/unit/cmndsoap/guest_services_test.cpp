/*
 * Feeds tables of inputs to the wake-up, welcome and message-list helpers and compares what they
 * return, then sends incomplete action requests through a real router. The helper tests are plain
 * function calls without configuration. The router test needs a data directory and a CMND port
 * that refuses connections, because it shows that bad input is answered before CMND is contacted.
 * Table cases run under SCOPED_TRACE, so a failure names its input.
 */
#include "cmndsoap/guest_services.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cmndsoap/replies.h"
#include "cmndsoap/server.h"
#include "common/json.h"
#include "config/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

// The form with 'T' must carry seconds and passes unchanged, even with a one-digit hour. The form
// with a space must not carry them and is rewritten: "2025-03-01 7:30" becomes
// "2025-03-01T07:30:00". Dates are checked against the calendar, so 29 February passes in 2024 and
// fails in 2025.
TEST(WakeupTime, AcceptsTwoFormsAndRewritesTheSecond) {
  struct Case {
    const char* value;
    // The exact string to send on, or nullopt when the value must be refused.
    std::optional<std::string> sent;
  };
  const Case kCases[] = {
      {"2025-03-01T07:30:00", "2025-03-01T07:30:00"},
      {"2025-03-01T7:30:00", "2025-03-01T7:30:00"},
      {"2025-03-01T07:30:00.250", "2025-03-01T07:30:00.250"},
      {"2025-03-01 07:30", "2025-03-01T07:30:00"},
      {"2025-03-01 7:30", "2025-03-01T07:30:00"},
      {"2024-02-29 23:59", "2024-02-29T23:59:00"},
      {"2025-03-01T07:30", std::nullopt},
      {"2025-03-01T07:30:00Z", std::nullopt},
      {"2025-03-01T07:30:00+01:00", std::nullopt},
      {"2025-03-01 07:30:00", std::nullopt},
      {"2025-03-01T07:30:00.", std::nullopt},
      {"2025-02-30T07:30:00", std::nullopt},
      {"2025-02-29 07:30", std::nullopt},
      {"2025-13-01T07:30:00", std::nullopt},
      {"2025-3-01T07:30:00", std::nullopt},
      {"2025-03-01T24:00:00", std::nullopt},
      {"2025-03-01T007:30:00", std::nullopt},
      {"2025-03-01T07:60:00", std::nullopt},
      {"2025-03-01T07:30:60", std::nullopt},
      {" 2025-03-01 07:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NormalizeWakeupTime(c.value), c.sent);
  }
}

// Numbers are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A missing key or a value that is
// not a number gives 1, but a sent 0 stays 0. Numbers beyond int64_t are clamped to its limits; a
// plain cast would turn 18446744073709551615 into -1.
TEST(WakeupTime, TotalDaysByJSONType) {
  struct Case {
    const char* body;
    int64_t days;
  };
  const Case kCases[] = {
      {R"({"total_days":3})", 3},
      {R"({"total_days":2.9})", 2},
      {R"({"total_days":-2.9})", -2},
      {R"({"total_days":0})", 0},
      {R"({"total_days":"3"})", 1},
      {R"({"total_days":null})", 1},
      {R"({"total_days":true})", 1},
      {R"({})", 1},
      {R"({"total_days":1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"total_days":-1e300})", std::numeric_limits<int64_t>::min()},
      {R"({"total_days":18446744073709551615})", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(TotalDaysOf(common::ParseJSON(c.body).value()), c.days);
  }
}

// An empty text selects the built-in greeting with the guest's name. A given text replaces it
// entirely and is not treated as a format string, so "%s" comes back as written.
TEST(WelcomeText, DefaultGreetingOrTheGivenTextWhole) {
  EXPECT_EQ(WelcomeText("Anna", ""), "Welcome, Anna!\n\nWe hope you enjoy your stay.");
  EXPECT_EQ(WelcomeText("Anna", "Hello %s"), "Hello %s");
}

// Entries come from unprefixed ProfileMessage elements with MessageID ahead of Status, while the
// text element may have the ota prefix or none. A text belongs only to the message enclosing it.
// Entities stay encoded, so a caller that needs plain text must decode them.
TEST(MessageList, ParsesRealisticReplies) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<Message> messages;
  };
  const Case kCases[] = {
      {"two messages, each with its own text",
       R"(<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>
<ns2:HTNG_ProfileMessageRS xmlns:ns2="http://htng.org/2011B"><ns2:Success/>
<ProfileMessages xmlns="http://htng.org/2011B">
  <ProfileMessage MessageID="MSG_1" Status="New" CreateDateTime="2025-03-14T09:00:00+01:00">
    <ota:Text Language="en-us">Dinner &amp; drinks</ota:Text>
  </ProfileMessage>
  <ProfileMessage MessageID="MSG_2" Status="Viewed">
    <Text>Spa at 5</Text>
  </ProfileMessage>
</ProfileMessages></ns2:HTNG_ProfileMessageRS></soap:Body></soap:Envelope>)",
       {{"MSG_1", "New", "Dinner &amp; drinks"}, {"MSG_2", "Viewed", "Spa at 5"}}},
      {"a message without text does not take the next one's",
       R"(<ProfileMessages><ProfileMessage MessageID="A" Status="New"/>
<ProfileMessage MessageID="B" Status="New"><ota:Text>second</ota:Text></ProfileMessage></ProfileMessages>)",
       {{"A", "New", ""}, {"B", "New", "second"}}},
      {"Status before MessageID gives no entry",
       R"(<ProfileMessage Status="New" MessageID="A"><Text>x</Text></ProfileMessage>
<ProfileMessage MessageID="B" Status="Deleted"><Text>y</Text></ProfileMessage>)",
       {{"B", "Deleted", "y"}}},
      {"prefixed ProfileMessage elements are not read",
       R"(<ns2:ProfileMessage MessageID="A" Status="New"><ota:Text>x</ota:Text></ns2:ProfileMessage>)",
       {}},
      {"text may span lines and stays undecoded",
       "<ProfileMessage MessageID=\"A\" Status=\"New\">"
       "<ota:Text>line 1\nline 2 &lt;b&gt;</ota:Text></ProfileMessage>",
       {{"A", "New", "line 1\nline 2 &lt;b&gt;"}}},
      {"no messages", R"(<ns2:HTNG_ProfileMessageRS><ns2:Success/></ns2:HTNG_ProfileMessageRS>)", {}},
      {"empty reply", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> got = parseMessagesResponse(c.reply);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(got.size(), c.messages.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].MessageID, c.messages[i].MessageID);
      EXPECT_EQ(got[i].Status, c.messages[i].Status);
      EXPECT_EQ(got[i].Text, c.messages[i].Text);
    }
  }
}

TEST(MessageList, LargeRepliesParseInOnePass) {
  // Regression guard: many messages and a multi-megabyte reply neither
  // overflow the stack nor mix texts up.
  std::string reply;
  for (int i = 0; i < 20000; ++i) {
    // Id and text carry the same number, so entry 12345 would reveal a text taken from a
    // neighbour.
    reply += "<ProfileMessage MessageID=\"M" + std::to_string(i) + "\" Status=\"New\"><Text>t" + std::to_string(i) +
             "</Text></ProfileMessage>";
  }
  // 4 << 20 is 4194304 characters that each look like the start of an element, yet the count must
  // stay at 20000.
  reply += std::string(4 << 20, '<');
  std::vector<Message> got = parseMessagesResponse(reply);
  ASSERT_EQ(got.size(), 20000u);
  EXPECT_EQ(got[12345].MessageID, "M12345");
  EXPECT_EQ(got[12345].Text, "t12345");
}

// Missing fields are checked before formats, so "soon" without a room reports the missing room and
// not the bad time. A room sent as the number 101 counts as missing, and status names are
// case-sensitive.
TEST(GuestServiceActions, RefusalsComeBeforeAnyCMNDCall) {
  testsupport::TempDir dir;
  config::Config cfg;
  cfg.DataDir = dir.Path();
  // Nothing here may reach CMND; a refused loopback port makes sure of it.
  cfg.CMNDSoap.CMNDIp = "127.0.0.1";
  cfg.CMNDSoap.CMNDPort = "1";
  common::Router router = NewRouter(cfg);

  struct Case {
    const char* body;
    const char* error;
  };
  const Case kCases[] = {
      {R"({"action":"message","room":101,"message":"Hi"})", "Room and message required"},
      {R"({"action":"message","room":"101","message":""})", "Room and message required"},
      {R"({"action":"get_messages"})", "Room number required"},
      {R"({"action":"update_message","status":"Viewed"})", "Message ID required"},
      {R"({"action":"update_message","message_id":"M1","status":"viewed"})",
       "Invalid status. Use: New, Viewed, or Deleted"},
      {R"({"action":"schedule_wakeup","wakeup_time":"2025-03-01 07:30"})", "Room and wakeup_time required"},
      {R"({"action":"schedule_wakeup","wakeup_time":"soon"})", "Room and wakeup_time required"},
      {R"({"action":"schedule_wakeup","room":"101","wakeup_time":"2025-02-30 07:30"})",
       "Invalid datetime format. Use: YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD HH:MM"},
      {R"({"action":"cancel_wakeup","room":"101"})", "Room and wakeup_id required"},
      {R"({"action":"send_welcome","room":"101","welcome_text":"Hi"})", "Room and guest name required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    common::Request request;
    request.method = "POST";
    request.target = request.path = "/cmnd-api.php";
    request.body = c.body;
    common::Response response = router.Dispatch(request);
    EXPECT_EQ(response.status, 200);
    // Compares the whole object, so an extra key such as http_code would fail the case too.
    EXPECT_EQ(common::ParseJSON(response.body), (common::Json{{"success", false}, {"error", c.error}}));
  }
}

}  // namespace
}  // namespace velmaro::cmndsoap
