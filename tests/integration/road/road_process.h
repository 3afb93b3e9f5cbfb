#pragma once

// The whole road in one process: the Mews simulator posting webhooks to the
// connector, the check-in admin and the gateway, the CMND simulator. Adds to
// the connector's fixture the check-in admin's and the gateway's doors, and
// what the data directory and the two platforms show.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "mewsconn_process.h"

#include <gtest/gtest.h>

namespace velmaro::testing {

class RoadProcessTest : public MewsconnProcessTest {
 protected:
  using MewsconnProcessTest::MewsconnProcessTest;

  std::string adminURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg_, "checkin_admin")) + path;
  }
  std::string gatewayURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg_, "cmnd_soap")) + path;
  }
  std::string dataDir() const { return dir_.Path() + "/data"; }

  // POSTs `body` to the check-in admin with its key.
  common::HttpResult adminPost(const std::string& path, const Json& body, const std::string& key = kAdminKey) {
    return client_.Post(adminURL(path), "application/json", body.dump(), {{"X-API-Key", key}});
  }
  common::HttpResult adminGet(const std::string& path, const std::string& key = kAdminKey) {
    return client_.Get(adminURL(path), {{"X-API-Key", key}});
  }

  // Files in the data directory that are not whole JSON, each with the
  // reason; the gateway's HTNG receiver log is text by design, and the
  // temporary files of writes cut short are counted by unfinishedWrites.
  std::vector<std::string> unreadableDataFiles() const {
    std::vector<std::string> bad;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("htng_receiver.log") || name.find(".json.tmp-") != std::string::npos) continue;
      if (!name.ends_with(".json")) {
        bad.push_back(name + ": not a data file");
        continue;
      }
      auto text = common::ReadFile(entry.path().string());
      if (!text || !common::ParseJSON(*text)) bad.push_back(name + ": not JSON");
    }
    return bad;
  }

  // Temporary files of atomic writes in the data directory: a write in
  // progress, or one a kill cut short.
  std::vector<std::filesystem::path> unfinishedWrites() const {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir(), ec)) {
      if (entry.path().filename().string().find(".json.tmp-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  // The activity log as the file holds it: event id -> type.
  std::map<std::string, std::string> activityOnDisk() const {
    std::map<std::string, std::string> events;
    auto text = common::ReadFile(dataDir() + "/activity.json");
    if (!text) return events;
    const Json log = common::ParseJSON(*text).value_or(Json());
    if (!log.is_object() || !log.contains("events") || !log["events"].is_array()) return events;
    for (const auto& e : log["events"]) events[common::GetString(e, "id")] = common::GetString(e, "type");
    return events;
  }

  // Room names Mews shows as checked in, from the reservations `ids` (in
  // rooms named by `roomNames`: resource id -> name).
  std::set<std::string> checkedInAtMews(const std::vector<std::string>& ids,
                                        const std::map<std::string, std::string>& roomNames) const {
    std::set<std::string> rooms;
    for (const auto& id : ids) {
      auto r = mews_.GetReservation(id);
      if (!r || common::GetString(*r, "State") != "Started") continue;
      auto name = roomNames.find(common::GetString(*r, "AssignedResourceId"));
      if (name != roomNames.end()) rooms.insert(name->second);
    }
    return rooms;
  }

  // CMND's occupied rooms among `rooms`.
  std::set<std::string> occupiedAtCMND(const std::set<std::string>& rooms) const {
    std::set<std::string> occupied;
    for (const auto& room : cmnd_.OccupiedRooms()) {
      if (rooms.contains(room)) occupied.insert(room);
    }
    return occupied;
  }
};

}  // namespace velmaro::testing
