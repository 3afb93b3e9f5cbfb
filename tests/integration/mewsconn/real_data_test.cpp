// What real hotels hold in Mews, through the real velmaro process: parking
// spots beside rooms, company-booked stays, a time zone far from UTC, other
// hotels' and integration webhooks, Mews errors quoting tokens.
#include <string>
#include <vector>

#include "mewsconn_process.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::MewsSimulator;

class RealDataTest : public testing::MewsconnProcessTest {
 protected:
  Json board() {
    auto reply = roomStatus();
    EXPECT_EQ(reply.status, 200) << reply.body;
    return common::ParseJSON(reply.body).value_or(Json());
  }
  std::vector<std::string> roomNames(const Json& status) {
    std::vector<std::string> names;
    for (const auto& room : status["rooms"]) names.push_back(room["name"]);
    return names;
  }
  // A reservation checked in already, ending at `endUtc`.
  std::string started(const std::string& room, const std::string& account, const std::string& endUtc = "") {
    MewsSimulator::Reservation r;
    r.state = "Started";
    r.accountId = account;
    r.assignedResourceId = room;
    r.scheduledStartUtc = common::UTCStamp(common::Now() - 24h);
    r.scheduledEndUtc = endUtc.empty() ? common::UTCStamp(common::Now() + 72h) : endUtc;
    return mews_.AddReservation(r);
  }
};

// A parking spot booked beside the room never reaches a TV, on either path,
// nor the board; `mews_service_ids` names the services that count.
TEST_F(RealDataTest, OnlyGuestRoomsReachATV) {
  startVelmaro();
  const std::string parking = mews_.AddService("Parking");
  const std::string spots = mews_.AddCategory("Garage", "ParkingSpot", parking);
  const std::string rooms = mews_.AddCategory("Double", "Room");
  const std::string anna = guest("Anna", "Berg", "en-GB");
  started(mews_.AddRoom("101", rooms), anna);
  const std::string parked = started(mews_.AddRoom("P7", spots), anna);
  mews_.NotifyReservations({parked});
  Json status = board();
  EXPECT_EQ(roomNames(status), std::vector<std::string>{"101"});
  EXPECT_EQ(status["rooms"][0]["type"], "Space") << "a resource's kind is its Data.Discriminator";
  EXPECT_TRUE(eventually([&] { return tvGreets("101", "Berg"); }));
  EXPECT_EQ(greetings("P7"), 0);
  // The webhook's turn may come after the reconciliation's.
  EXPECT_TRUE(eventually([&] { return proc_->Stderr().find("not a guest room") != std::string::npos; }));

  // A hotel that counts the parking service, and only it.
  proc_->Stop();
  cfg_["mewsconn"]["mews_service_ids"] = Json::array({parking});
  restartVelmaro();
  status = board();
  EXPECT_EQ(roomNames(status), std::vector<std::string>{"P7"});
  EXPECT_TRUE(eventually([&] { return tvGreets("P7", "Berg"); }));
}

// A company's stay greets the person staying, not the company; with nobody
// named, "Unknown Guest". The company is never asked for as a customer.
TEST_F(RealDataTest, CompanyStaysGreetTheirGuests) {
  startVelmaro();
  const std::string firm = mews_.AddCompany("Acme Travel");
  const std::string withGuest = started(mews_.AddRoom("201"), firm);
  ASSERT_TRUE(mews_.AddCompanion(withGuest, guest("Cara", "Moss", "fr-FR")).has_value());
  started(mews_.AddRoom("202"), firm);
  Json status = board();
  EXPECT_TRUE(tvGreets("201", "Moss"));
  EXPECT_TRUE(tvGreets("202", "Unknown Guest"));
  EXPECT_FALSE(tvGreets("201", "Acme"));
  for (const auto& request : mews_.Requests("customers/getAll")) {
    for (const auto& id : request.body["CustomerIds"]) EXPECT_NE(id, firm);
  }
  EXPECT_EQ(status["rooms"][0]["guest"]["name"], "Cara Moss");
}

// Dates are the hotel's: a Sydney departure at 10:00 local is 23:00 UTC the
// day before.
TEST_F(RealDataTest, DatesAreTheHotelsDates) {
  mews_.SetTimeZone("Australia/Sydney");
  startVelmaro();
  started(mews_.AddRoom("301"), guest("Dan", "Holt", "en-AU"), "2031-01-14T23:00:00Z");
  Json status = board();
  EXPECT_EQ(status["rooms"][0]["guest"]["checkout_date"], "2031-01-15");
  ASSERT_TRUE(tvGreets("301", "Holt"));
  EXPECT_NE(tvState()["301"].find("2031-01-15"), std::string::npos) << tvState()["301"];
}

// Another hotel's message is answered and dropped without reading Mews; an
// integration webhook is logged by its action, its token never.
TEST_F(RealDataTest, ForeignAndIntegrationWebhooks) {
  startVelmaro();
  const std::string id = stay(mews_.AddRoom("401"), guest("Eve", "Ng", "en"), true);
  mews_.ClearRequests();
  auto foreign = mews_.SendForeignWebhook({id});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_TRUE(proc_->WaitForStderr({"Ignoring webhook of another hotel"}));
  EXPECT_TRUE(mews_.Requests("reservations/getAll/2023-06-06").empty());

  auto created = mews_.SendIntegrationWebhook("IntegrationCreated");
  auto rotated = mews_.SendIntegrationWebhook("IntegrationApiKeyCreated");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(rotated.status, 200);
  EXPECT_TRUE(proc_->WaitForStderr(
      {"Received Mews integration webhook: IntegrationApiKeyCreated", "set mewsconn.mews_access_token"}));
  const std::string err = proc_->Stderr();
  for (const auto& hook : {created, rotated}) {
    for (const char* key : {"AccessToken", "ApiKey"}) {
      const std::string token = common::GetString(hook.body["Data"], key);
      if (!token.empty()) {
        EXPECT_EQ(err.find(token), std::string::npos) << key << " logged";
      }
    }
  }
}

// Mews's error texts may quote the token they refused: neither the log nor
// the board shows it.
TEST_F(RealDataTest, TokensNeverShowInErrors) {
  mews_.SetEchoTokenInErrors(true);
  startVelmaro(0, [](Json& cfg) { cfg["mewsconn"]["mews_access_token"] = "WRONG-ACCESS-TOKEN-123"; });
  auto reply = roomStatus();
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("mews API error 401"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("WRONG-ACCESS-TOKEN-123"), std::string::npos) << reply.body;
  EXPECT_EQ(proc_->Stderr().find("WRONG-ACCESS-TOKEN-123"), std::string::npos);
  for (const auto& r : mews_.Requests()) {
    EXPECT_EQ(common::GetString(r.body, "Client"), "Velmaro 1.2.0") << "Client carries the version";
  }
}

// The Mews tokens never travel unencrypted beyond this machine.
TEST_F(RealDataTest, PlainHTTPToMewsStopsTheStart) {
  Json cfg = harness::LoopbackConfig(dir_.Path() + "/data");
  cfg["mewsconn"]["mews_platform_address"] = "http://api.mews.example";
  auto run = harness::Run({"--config", "config.json"}, cfg);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Failed to load config: mewsconn.mews_platform_address: http://api.mews.example would "
                         "send the Mews tokens unencrypted"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace velmaro
