#pragma once

#include <string>

#include "checkinadmin/services.h"
#include "common/http_message.h"
#include "common/json.h"

namespace velmaro::checkinadmin {

// Mapping administration. The guard, the method dispatch and the JSON POST
// adapter (405, 400 "No JSON payload") run before these; `room` is the rest of
// the path after "/api/mappings/".

// GET "/api/mappings": {"mappings": {room: entry}, "count", "updated_at"}.
common::Response handleGetMappings(const common::Request& request, Services& services);
// POST "/api/mappings": creates or wholly replaces one mapping.
common::Response handleCreateMapping(const common::Json& body, Services& services);
common::Response handleGetMapping(const std::string& room, Services& services);
common::Response handleDeleteMapping(const std::string& room, Services& services);
// POST "/api/mappings/import": {"mappings": [flat objects], "overwrite": bool}.
common::Response handleImportMappings(const common::Json& body, Services& services);
// GET "/api/mappings/export": {"mappings": [flat objects]}, importable as is.
common::Response handleExportMappings(const common::Request& request, Services& services);

}  // namespace velmaro::checkinadmin
