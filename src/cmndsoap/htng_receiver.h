#pragma once

#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::cmndsoap {

// "/htng-receiver.php": acknowledges CMND's HTNG messages.
common::Response handleHTNG(const common::Request& request, const config::Config& cfg);

}  // namespace velmaro::cmndsoap
