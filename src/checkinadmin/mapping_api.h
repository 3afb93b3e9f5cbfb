#pragma once

#include <string>

#include "checkinadmin/services.h"
#include "common/http_server.h"

namespace velmaro::checkinadmin {

// Mapping administration. The guard and the method dispatch run before these;
// `room` is the rest of the path after "/api/mappings/".

// GET "/api/mappings": {"mappings": {room: entry}, "count", "updated_at"}.
common::Response handleGetMappings(const common::Request& request, Services& services);
// POST "/api/mappings": creates or wholly replaces one mapping.
common::Response handleCreateMapping(const common::Request& request, Services& services);
common::Response handleGetMapping(const std::string& room, Services& services);
common::Response handleDeleteMapping(const std::string& room, Services& services);
// POST "/api/mappings/import": {"mappings": [flat objects], "overwrite": bool}.
common::Response handleImportMappings(const common::Request& request, Services& services);
// GET "/api/mappings/export": {"mappings": [flat objects]}, importable as is.
common::Response handleExportMappings(const common::Request& request, Services& services);

}  // namespace velmaro::checkinadmin
