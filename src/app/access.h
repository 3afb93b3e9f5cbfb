#pragma once

// Who may read the files that hold secrets (config.json: tokens, passwords,
// keys) and guest data (the data directory). On Windows -install gives both an
// access list of their own; at every start the program warns when a local
// group can read them. On Linux a configuration file readable by every local
// user is warned about.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmaro::app {

// The access lists -install applies, in the security descriptor definition
// language: protected from the parent's entries, full control for SYSTEM and
// BUILTIN\Administrators and nobody else. The folder's entries are inherited
// by every file and subfolder created in it (object and container inherit).
inline constexpr std::string_view kProtectedFolderSddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kProtectedFileSddl = "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)";

// The broad local groups that the access list in `sddl` lets read the object
// itself, in the order "Users", "Authenticated Users", "Everyone". An entry
// counts when it allows any of the read rights (FILE_READ_DATA, FILE_GENERIC_READ,
// FILE_ALL_ACCESS, GENERIC_READ, GENERIC_ALL) and applies to the object (not
// inherit-only), unless an earlier deny entry for the same group refused
// reading. A descriptor without an access list ("D:NO_ACCESS_CONTROL", or no
// "D:" part at all) lets everyone in: "Everyone".
std::vector<std::string> GroupsThatCanRead(std::string_view sddl);

// One warning line for each of these paths that others may read; nothing for a
// path that does not exist. Windows: the configuration file and the data
// directory, by their access lists. Elsewhere: the configuration file, by its
// mode (o+r).
std::vector<std::string> AccessWarnings(const std::string& configPath, const std::string& dataDir);

// For -install on Windows, before the service is registered: config.json in
// `exeDir` (when present) and the data directory it names (resolved against
// `exeDir`, created when missing) get the protected access lists above.
// Returns one line per protected path for the operator. Elsewhere it fails, as
// there is no service to install.
// Errors: "read config.json: ...", "create data directory ...: ...",
// "protect <path>: ...".
[[nodiscard]] common::Result<std::vector<std::string>> ProtectInstallation(const std::string& exeDir);

#ifdef _WIN32
// `sddl` made into a security descriptor and written back as SDDL by Windows,
// the form in which the descriptor -install applies can be inspected.
// Errors: "convert security descriptor: ...".
[[nodiscard]] common::Result<std::string> RoundTripSddl(std::string_view sddl);

// The access list of `path` as SDDL ("D:..."). Errors: "read access list: ...".
[[nodiscard]] common::Result<std::string> PathAccessSddl(const std::string& path);

// Replaces the access list of `path` with `sddl`'s, not inheriting from the
// parent. Errors: "protect <path>: ...".
[[nodiscard]] common::Result<void> ApplySddl(const std::string& path, std::string_view sddl);
#endif

}  // namespace velmaro::app
