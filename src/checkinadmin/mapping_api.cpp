#include "checkinadmin/mapping_api.h"

#include <tuple>
#include <vector>

#include "contracts/room_mapping.h"

#include <fmt/format.h>

namespace velmaro::checkinadmin {

namespace {

using common::Json;

Json flatJSON(const std::string& mewsRoom, const std::string& cmndRoom, const std::string& description) {
  return Json{{"mews_room", mewsRoom}, {"cmnd_room", cmndRoom}, {"description", description}};
}

common::Response noMapping(const std::string& room) {
  return errorReply(404, fmt::format("No mapping found for room {}", room));
}

}  // namespace

common::Response handleGetMappings(const common::Request&, Services& services) {
  const MappingTable table = services.mappings->GetAllMappings();
  const Json metadata = services.mappings->GetMetadata();
  contracts::RoomMappingTable reply{.Mappings = {}, .UpdatedAt = common::GetString(metadata, "updated_at", "")};
  for (const auto& [room, entry] : table) reply.Mappings[room] = {entry.CMNDRoom, entry.Description};
  return writeJSON(200, Json(reply));
}

common::Response handleCreateMapping(const Json& body, Services& services) {
  const std::string mewsRoom = common::GetString(body, "mews_room", "");
  const std::string cmndRoom = common::GetString(body, "cmnd_room", "");
  const std::string description = common::GetString(body, "description", "");
  // Text that is missing and text that is empty end up the same here, so both are refused. The
  // description may be empty.
  if (mewsRoom.empty() || cmndRoom.empty()) return errorReply(400, "mews_room and cmnd_room are required");
  // A failed write is logged by the store; the reply does not tell of it.
  std::ignore = services.mappings->SetMapping(mewsRoom, cmndRoom, description);
  return writeJSON(200, Json{{"status", "success"}, {"mapping", flatJSON(mewsRoom, cmndRoom, description)}});
}

common::Response handleGetMapping(const std::string& room, Services& services) {
  auto entry = services.mappings->GetMappingDetails(room);
  if (!entry) return noMapping(room);
  return writeJSON(200, flatJSON(room, entry->CMNDRoom, entry->Description));
}

common::Response handleDeleteMapping(const std::string& room, Services& services) {
  const auto deleted = services.mappings->DeleteMapping(room);
  std::ignore = deleted.written;  // logged by the store, not told to the requester
  // The 404 depends on whether the mapping was there, not on whether the write succeeded.
  if (!deleted.value) return noMapping(room);
  return writeJSON(200, Json{{"status", "deleted"}, {"mews_room", room}});
}

common::Response handleImportMappings(const Json& body, Services& services) {
  auto list = body.find("mappings");
  // An empty array passes this check and goes on to the store; only a missing or differently typed
  // value is refused.
  if (list == body.end() || !list->is_array()) return errorReply(400, "mappings array is required");

  // Elements that are not objects are dropped without a report.
  std::vector<Json> items;
  for (const auto& item : *list) {
    if (item.is_object()) items.push_back(item);
  }
  // Overwriting has to be asked for; without the key it is off.
  const bool overwrite = common::GetBool(body, "overwrite", false);
  const auto imported = services.mappings->ImportMappings(items, overwrite);
  std::ignore = imported.written;  // logged by the store, not told to the requester
  const ImportOutcome& outcome = imported.value;
  // The status is 200 and "success" even when some items were rejected, so a client has to look at
  // "errors" to notice them.
  return writeJSON(200, Json{{"status", "success"}, {"imported", outcome.imported}, {"errors", outcome.errors}});
}

common::Response handleExportMappings(const common::Request&, Services& services) {
  // An explicit array, so that exporting an empty table gives [] and not null, which the import
  // above would refuse.
  Json list = Json::array();
  for (auto& item : services.mappings->ExportMappings()) list.push_back(std::move(item));
  return writeJSON(200, Json{{"mappings", std::move(list)}});
}

}  // namespace velmaro::checkinadmin
