/*
 * Compares rendered SOAP documents byte for byte with golden files, then checks single rules by
 * searching in built documents. The Render functions take the echo token and timestamp as fields,
 * which makes their output repeatable enough for golden files. The Build functions take only the
 * business values, so the last test freezes the clock to predict the token and stamp they add.
 */
#include "cmndsoap/soap.h"

#include <chrono>
#include <string>

#include "common/clock.h"
#include "common/files.h"
#include "support/fixed_clock.h"

#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

// Golden files may gain a final line feed from an editor; the documents
// themselves must not end with one (checked separately below).
std::string golden(const std::string& name) {
  // CMNDSOAP_GOLDEN_DIR is not defined in the code here, so the build has to supply it as a
  // string.
  auto text = common::ReadFile(std::string(CMNDSOAP_GOLDEN_DIR) + "/" + name);
  // The function returns a value, so a fatal ASSERT cannot be used. A missing file is recorded as
  // a failure and read as empty text, which then also differs from the document.
  EXPECT_TRUE(text.has_value()) << name;
  std::string body = text.value_or("");
  // At most one line feed is removed; a second one would still show as a difference.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

TEST(SoapDocuments, MatchGoldenFiles) {
  struct Case {
    const char* name;
    std::string document;
    const char* goldenFile;
  };
  // The documents are rendered while the table is being built, from fixed tokens and stamps, so no
  // clock is involved. A deliberate change to a template needs the matching golden file changed
  // with it.
  const Case kCases[] = {
      {"check-in, Female gives Ms.",
       RenderCheckIn({.EchoToken = "182c9a7e5b3d4f00",
                      .Timestamp = "2025-03-14T09:26:53+01:00",
                      .RoomID = "101",
                      .GuestName = "Anna Berg",
                      .CheckInDate = "2025-03-14",
                      .CheckOutDate = "2025-03-17",
                      .ReservationID = "RES1741940813",
                      .Language = "sv",
                      .NamePrefix = NamePrefixFor("Female"),
                      .ResStatus = "Checked In"}),
       "checkin.xml"},
      {"check-out",
       RenderCheckOut({.EchoToken = "182c9a7e5b3d4f01", .Timestamp = "2025-03-17T11:02:00Z", .RoomID = "101"}),
       "checkout.xml"},
      {"room move has fixed language, prefix and status",
       RenderRoomMove({.EchoToken = "182c9a7e5b3d4f02",
                       .Timestamp = "2025-03-15T20:15:09-05:00",
                       .OldRoomID = "101",
                       .NewRoomID = "204",
                       .GuestName = "Anna Berg",
                       .ReservationID = "RES1742087709"}),
       "roommove.xml"},
      {"guest message keeps line breaks and escapes markup",
       RenderMessage({.EchoToken = "182c9a7e5b3d4f10",
                      .Timestamp = "2025-03-14T09:30:00+01:00",
                      .RoomID = "101",
                      .MessageText = "Dinner & drinks at <8>\nSee \"you\"!",
                      .MessageID = "MSG_182c9a7e5b3d4f0f"}),
       "message.xml"},
      {"message status change names no room",
       RenderUpdateMessage({.EchoToken = "182c9a7e5b3d4f11",
                            .Timestamp = "2025-03-14T10:00:00Z",
                            .MessageID = "MSG_182c9a7e5b3d4f0f",
                            .Status = "Viewed"}),
       "updatemsg.xml"},
      {"message query has no PropertyInfo",
       RenderGetMessages({.EchoToken = "182c9a7e5b3d4f12", .Timestamp = "2025-03-14T10:05:00-05:00", .RoomID = "101"}),
       "getmsg.xml"},
      {"wake-up with days in decimal",
       RenderWakeup({.EchoToken = "182c9a7e5b3d4f13",
                     .Timestamp = "2025-03-14T22:00:00+01:00",
                     .RoomID = "101",
                     .WakeupTime = "2025-03-15T07:30:00",
                     .TotalDays = -2,
                     .Action = "Add",
                     .WakeupID = "WAKE_182c9a7e5b3d4f13"}),
       "wakeup.xml"},
      {"receiver's generic reply, token escaped",
       RenderHTNGResponse({.EchoToken = "A&1", .Timestamp = "2025-03-14T09:26:53+01:00"}), "htng_response.xml"},
      {"receiver's room status search reply",
       RenderHTNGRoomStatusSearchResponse({.EchoToken = "A1", .Timestamp = "2025-03-14T09:26:53Z"}),
       "htng_room_status_search.xml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.document, golden(c.goldenFile));
    // Calling back() on an empty string is undefined, so an empty document must end the test here.
    ASSERT_FALSE(c.document.empty());
    EXPECT_NE(c.document.back(), '\n');
  }
}

TEST(SoapDocuments, NamePrefixIsMsOnlyForExactFemale) {
  struct Case {
    const char* sex;
    const char* prefix;
  };
  // The comparison is exact and case-sensitive; every other value, the empty one included, falls
  // to "Mr.".
  const Case kCases[] = {{"Female", "Ms."}, {"female", "Mr."}, {"FEMALE", "Mr."},
                         {"F", "Mr."},      {"Male", "Mr."},   {"", "Mr."}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sex);
    // Going through the whole document shows that the sex argument reaches the NamePrefix element,
    // which calling NamePrefixFor alone would not.
    std::string doc = BuildCheckInXML("101", "Guest", "2025-03-14", "2025-03-17", "R1", "en", c.sex, "Checked In");
    EXPECT_NE(doc.find(std::string("<ota:NamePrefix>") + c.prefix + "</ota:NamePrefix>"), std::string::npos);
  }
}

TEST(SoapDocuments, ValuesAreEscapedNotTrimmed) {
  // The room ID is 1"0'1, with one quote of each kind, and the name has a space at either end that
  // must survive.
  std::string doc = BuildCheckInXML("1\"0'1", " Tom & Jerry <Co> ", "", "", "R&D", "en", "", "Checked In");
  EXPECT_NE(doc.find("<ota:GivenName> Tom &amp; Jerry &lt;Co&gt; </ota:GivenName>"), std::string::npos);
  // Quotes become the numeric references &#34; and &#39;, not the named forms. Unescaped, the
  // double quote would end the RoomID attribute early.
  EXPECT_NE(doc.find(R"(<Room RoomID="1&#34;0&#39;1"></Room>)"), std::string::npos);
  EXPECT_NE(doc.find(R"(<ota:UniqueID Type="14" ID="R&amp;D"/>)"), std::string::npos);
  // Empty values leave empty attributes.
  EXPECT_NE(doc.find(R"(<ota:TimeSpan Start="" End=""/>)"), std::string::npos);
  // Finding the escaped name is not enough: this also rules out a second, raw copy elsewhere in
  // the document.
  EXPECT_EQ(doc.find("Tom & Jerry"), std::string::npos);

  std::string move = BuildRoomMoveXML("1", "2", "A<B", "R");
  EXPECT_NE(move.find("<ota:GivenName>A&lt;B</ota:GivenName>"), std::string::npos);
}

TEST(SoapDocuments, EchoTokenAndTimeStampComeFromTheClock) {
  std::string doc;
  std::string stamp;
  {
    // The cast converts the nanosecond count to whatever duration TimePoint uses, since the two
    // types need not be the same.
    testsupport::FixedClock clock(common::TimePoint(
        std::chrono::duration_cast<common::TimePoint::duration>(std::chrono::nanoseconds(1741940813123456789LL))));
    doc = BuildCheckOutXML("101");
    // Taken inside the block, while the clock is still fixed, so it names the same instant as the
    // document. Using LocalRFC3339 for the expected value keeps the test independent of the
    // machine's time zone.
    stamp = common::LocalRFC3339(common::Now());
  }

  // The token is the clock's nanosecond count since 1970 in hexadecimal: 1741940813123456789 is
  // 182c9df0b9fa8f15.
  EXPECT_NE(doc.find(R"(EchoToken="182c9df0b9fa8f15")"), std::string::npos) << doc;
  EXPECT_NE(doc.find("TimeStamp=\"" + stamp + "\""), std::string::npos) << doc;
}

}  // namespace
}  // namespace velmaro::cmndsoap
