// Access lists of the configuration and the data directory on Windows.

#ifdef _WIN32

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/access.h"
#include "app/win_text.h"
#include "common/files.h"
#include "config/config.h"

#include <fmt/format.h>

namespace velmaro::app {

namespace {

// A security descriptor that LocalAlloc made, freed on every path.
struct LocalDescriptor {
  // Stays null until a Windows call fills it through `&d.sd`. One object takes one descriptor: a
  // second fill would lose the first pointer, and a copy would free the same block twice.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~LocalDescriptor() {
    if (sd != nullptr) ::LocalFree(sd);
  }
};

// Writes only the DACL part of `sd`, so owner, group and audit entries never show in the text.
// `context` becomes the start of the error.
common::Result<std::string> toSddl(PSECURITY_DESCRIPTOR sd, std::string_view context) {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
    return fail(context, ::GetLastError());
  }
  // The text is copied into `out` before LocalFree gives back the buffer that Windows allocated
  // for it.
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// `name` in the folder `dir`, with Windows' separator.
std::string inFolder(const std::string& dir, const std::string& name) {
  // "C:\velmaro" and "config.json" give "C:\velmaro\config.json", while "C:\" already ends in a
  // separator and gets no second one. An empty `dir` leaves `name` as it is.
  if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + '\\' + name;
}

// With `ec` the check does not throw: a path whose state cannot be found out counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

}  // namespace

// Parses the text into a descriptor and prints that again through toSddl, the same way
// PathAccessSddl ends, so both return Windows' own spelling of a list.
common::Result<std::string> RoundTripSddl(std::string_view sddl) {
  LocalDescriptor d;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &d.sd, nullptr)) {
    return fail("convert security descriptor", ::GetLastError());
  }
  return toSddl(d.sd, "convert security descriptor");
}

common::Result<std::string> PathAccessSddl(const std::string& path) {
  std::wstring wide = widen(path);
  LocalDescriptor d;
  // Points into the descriptor that `d` owns, so it is never freed on its own.
  PACL dacl = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &d.sd);
  // This call returns its error code directly, so GetLastError is not asked here.
  if (rc != ERROR_SUCCESS) return fail("read access list", rc);
  return toSddl(d.sd, "read access list");
}

// Nothing on disk changes until the text has been parsed and its list found, so malformed SDDL
// leaves the path's access as it was.
common::Result<void> ApplySddl(const std::string& path, std::string_view sddl) {
  const std::string context = "protect " + path;
  LocalDescriptor d;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &d.sd, nullptr)) {
    return fail(context, ::GetLastError());
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted)) return fail(context, ::GetLastError());
  // A null DACL would grant everyone full access, so it is refused along with an absent one.
  if (!present || dacl == nullptr) return common::Fail(context + ": the access list is missing");
  // SetNamedSecurityInfoW takes a non-const string, hence a named wide copy with a writable
  // buffer.
  std::wstring wide = widen(path);
  // PROTECTED: the parent's inheritable entries no longer apply. On a folder
  // Windows passes the inheritable entries on to what it already holds.
  DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(context, rc);
  return {};
}

// An empty result means nothing to report, and run() in main.cpp relies on that to decide whether
// to protect the installation. A list that cannot be read adds a line too, so it counts as a
// finding.
std::vector<std::string> AccessWarnings(const std::string& configPath, const std::string& dataDir) {
  struct Target {
    const std::string& path;
    const char* holds;
  };
  std::vector<std::string> lines;
  for (const Target& t : {Target{configPath, "secrets"}, Target{dataDir, "guest data"}}) {
    // A data directory that has not been created yet is no finding.
    if (!exists(t.path)) continue;
    auto sddl = PathAccessSddl(t.path);
    if (!sddl) {
      lines.push_back(fmt::format("[velmaro] WARNING: cannot check who may read {}: {}", t.path, sddl.error().message));
      continue;
    }
    std::string groups;
    for (const auto& g : GroupsThatCanRead(*sddl)) groups += (groups.empty() ? "" : ", ") + g;
    if (groups.empty()) continue;
    lines.push_back(
        fmt::format("[velmaro] WARNING: {} can be read by {}; it holds {}: velmaro.exe -install protects it "
                    "(uninstall, then install again), icacls shows who has access",
                    t.path, groups, t.holds));
  }
  return lines;
}

// Settles where the data directory is, creates it, then sets the folder's list and last the
// configuration's. A configuration that fails to load ends this before anything is created or
// changed.
common::Result<std::vector<std::string>> ProtectInstallation(const std::string& exeDir) {
  const std::string configPath = inFolder(exeDir, "config.json");
  // Without a config.json the built-in default directory is the one protected.
  std::string dataDir = config::Config{}.DataDir;
  const bool haveConfig = exists(configPath);
  if (haveConfig) {
    auto cfg = config::LoadConfig(configPath);
    if (!cfg) return common::Fail("read config.json: " + cfg.error().message);
    dataDir = cfg->DataDir;
  }
  // The service works in the executable's folder, so that is where a
  // relative data_dir lies.
  if (!std::filesystem::u8path(dataDir).is_absolute()) dataDir = inFolder(exeDir, dataDir);
  // The folder must exist before ApplySddl can give it a list.
  if (auto r = common::MakeDirs(dataDir, 0755); !r) {
    return common::Fail(fmt::format("create data directory {}: {}", dataDir, r.error().message));
  }

  std::vector<std::string> done;
  if (auto r = ApplySddl(dataDir, kProtectedFolderSddl); !r) return std::unexpected(r.error());
  done.push_back(
      fmt::format("Protected {}: only SYSTEM and Administrators have access, and its files inherit that.", dataDir));
  if (haveConfig) {
    // A failure here returns only the error; the folder keeps the list it was just given.
    if (auto r = ApplySddl(configPath, kProtectedFileSddl); !r) return std::unexpected(r.error());
    done.push_back(fmt::format("Protected {}: only SYSTEM and Administrators have access.", configPath));
  }
  return done;
}

}  // namespace velmaro::app

#endif  // _WIN32
