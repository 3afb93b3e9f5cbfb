#pragma once

#include <string>

#include "common/error.h"

namespace velmaro::common {

// Checks a file of trusted authorities (the caFile of ClientOptions) before
// the first exchange needs it: the file must be readable and hold at least
// one PEM certificate. The HTTP client itself skips a file it cannot load,
// after which every exchange fails with an unrelated TLS error, so a service
// calls this at start and stops on an error.
// Errors: the file's read error ("open <path>: No such file or directory"),
// or "<path> holds no certificate".
[[nodiscard]] Result<void> CheckTrustFile(const std::string& path);

}  // namespace velmaro::common
