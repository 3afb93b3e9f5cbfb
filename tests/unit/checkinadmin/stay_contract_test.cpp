// The stay crosses three services: the connector sends a Stay, the check-in
// admin reads it and sends the gateway a GatewayCheckIn, which the gateway
// reads. Both hops are built and read here with the shared types, in one
// process, so sender and receiver cannot drift apart.

#include <string>

#include "contracts/stay.h"
#include "fixture.h"

namespace velmaro::checkinadmin::testing {
namespace {

TEST_F(HandlersTest, AStayAsSentIsWhatTheGatewayIsAskedFor) {
  Map("Suite 7", "1107");
  struct Case {
    const char* name;
    contracts::Stay sent;
    contracts::GatewayCheckIn wantAtGateway;
    const char* wantType;
  };
  const Case kCases[] = {
      {"every field",
       {.MewsRoom = "Suite 7",
        .GuestName = "Ann <Lee>",
        .FirstName = "Ann",
        .LastName = "<Lee>",
        .ReservationID = "r-1",
        .CheckinDate = "2025-03-14",
        .CheckoutDate = "2025-03-16",
        .Language = "de-DE",
        .Sex = "Female",
        .Birthday = "1990-01-02"},
       {.Room = "1107",
        .Guest = "Ann <Lee>",
        .CheckinDate = "2025-03-14",
        .CheckoutDate = "2025-03-16",
        .ReservationID = "r-1",
        .Language = "de-DE",
        .Sex = "Female",
        .FirstName = "Ann",
        .LastName = "<Lee>",
        .Birthday = "1990-01-02"},
       "checkin"},
      {"unknown sex and a change",
       {.MewsRoom = "Suite 7",
        .GuestName = "Bo",
        .Changes = common::Json{{"guest_name", {{"from", "Al"}, {"to", "Bo"}}}}},
       {.Room = "1107", .Guest = "Bo", .Language = "en-US"},
       "modified"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both the count of two and the index 1 below assume that nothing is left over from the
    // previous case.
    gateway_.Clear();
    const auto reply = Call("POST", "/webhook/checkin", common::WriteJSON(common::Json(c.sent)));
    ASSERT_EQ(reply.status, 200) << reply.body;

    const auto received = gateway_.Received();
    // Stops the test before received[1] is read from a shorter list. The check-in is the second of
    // the two requests.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(common::GetString(received[1], "action"), "checkin");
    // The whole struct is compared, so a field the stay left out must arrive as its default. In
    // the second case only Language gets a value of its own, "en-US".
    EXPECT_EQ(received[1].get<contracts::GatewayCheckIn>(), c.wantAtGateway);

    const Event event = EventOf(reply);
    EXPECT_EQ(event.Type, c.wantType);
    EXPECT_EQ(event.GuestName, c.sent.GuestName);
    EXPECT_EQ(event.ReservationID, c.sent.ReservationID);
    // A stay without changes must show JSON null here, which is what value_or supplies for the
    // first case.
    EXPECT_EQ(event.ExtraData["changes"], c.sent.Changes.value_or(common::Json()));
  }

  gateway_.Clear();
  const contracts::StayCheckout checkout{.MewsRoom = "Suite 7", .ReservationID = "r-1"};
  const auto reply = Call("POST", "/webhook/checkout", common::WriteJSON(common::Json(checkout)));
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(gateway_.Actions(), (std::vector<std::string>{"checkout 1107"}));
  // Index 0 exists because the assertion above requires exactly one action.
  EXPECT_EQ(gateway_.Received()[0].get<contracts::GatewayCheckOut>(),
            (contracts::GatewayCheckOut{.Room = "1107", .ReservationID = "r-1"}));
  EXPECT_EQ(EventOf(reply).ReservationID, "r-1");
}

}  // namespace
}  // namespace velmaro::checkinadmin::testing
