#include "app/access.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>

#include <fmt/format.h>
#endif

namespace velmaro::app {

namespace {

// The rights that let a holder read a file's contents or list a folder:
// FILE_READ_DATA (also FILE_LIST_DIRECTORY, and part of FILE_GENERIC_READ and
// FILE_ALL_ACCESS), GENERIC_ALL and GENERIC_READ.
constexpr uint32_t kReadRights = 0x00000001u | 0x10000000u | 0x80000000u;

struct Group {
  const char* name;
  const char* alias;  // the two-letter SDDL abbreviation
  const char* sid;
};
constexpr Group kBroadGroups[] = {
    {"Users", "BU", "S-1-5-32-545"},
    {"Authenticated Users", "AU", "S-1-5-11"},
    {"Everyone", "WD", "S-1-1-0"},
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An entry's rights: a number ("0x1200a9") or two-letter abbreviations
// ("FRFX"). Only the read rights matter here, so abbreviations without them
// count as nothing.
uint32_t parseRights(std::string_view text) {
  const std::string t = upper(text);
  if (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0]))) {
    return static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 0));
  }
  uint32_t rights = 0;
  for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
    const std::string_view code(t.data() + i, 2);
    if (code == "GA") rights |= 0x10000000u;
    if (code == "GR") rights |= 0x80000000u;
    if (code == "FA" || code == "FR") rights |= 0x00000001u;
  }
  return rights;
}

struct Ace {
  bool allow = false;
  bool inheritOnly = false;
  uint32_t rights = 0;
  std::string sid;
};

// "(A;OICI;FA;;;SY)" without its parentheses; nullopt for entries of other
// kinds (audit, object, callback entries), which grant nothing here.
std::optional<Ace> parseAce(std::string_view body) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t semi = body.find(';', start);
    fields.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (fields.size() < 6) return std::nullopt;
  const std::string type = upper(fields[0]);
  if (type != "A" && type != "D") return std::nullopt;
  Ace ace;
  ace.allow = type == "A";
  const std::string flags = upper(fields[1]);
  for (std::size_t i = 0; i + 1 < flags.size(); i += 2) {
    if (flags.compare(i, 2, "IO") == 0) ace.inheritOnly = true;
  }
  ace.rights = parseRights(fields[2]);
  ace.sid = upper(fields[5]);
  return ace;
}

}  // namespace

std::vector<std::string> GroupsThatCanRead(std::string_view sddl) {
  // The "D:" part runs to the next top-level part ("S:" for the audit list).
  std::optional<std::size_t> start;
  std::size_t end = sddl.size();
  int depth = 0;
  for (std::size_t i = 0; i + 1 < sddl.size(); ++i) {
    const char c = sddl[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth != 0 || sddl[i + 1] != ':' || (c != 'O' && c != 'G' && c != 'D' && c != 'S')) continue;
    if (start) {
      end = i;
      break;
    }
    if (c == 'D') start = i + 2;
  }
  if (!start) return {"Everyone"};
  const std::string_view dacl = sddl.substr(*start, end - *start);
  const std::size_t firstAce = dacl.find('(');
  if (upper(dacl.substr(0, firstAce)).find("NO_ACCESS_CONTROL") != std::string::npos) return {"Everyone"};

  std::vector<Ace> aces;
  for (std::size_t open = firstAce; open != std::string_view::npos; open = dacl.find('(', open + 1)) {
    const std::size_t close = dacl.find(')', open);
    if (close == std::string_view::npos) break;
    if (auto ace = parseAce(dacl.substr(open + 1, close - open - 1))) aces.push_back(std::move(*ace));
  }

  std::vector<std::string> readers;
  for (const auto& group : kBroadGroups) {
    // Windows reads the list in order: the first entry for the group that
    // speaks of reading decides.
    for (const auto& ace : aces) {
      if (ace.inheritOnly || (ace.rights & kReadRights) == 0) continue;
      if (ace.sid != group.alias && ace.sid != group.sid) continue;
      if (ace.allow) readers.emplace_back(group.name);
      break;
    }
  }
  return readers;
}

#ifndef _WIN32

std::vector<std::string> AccessWarnings(const std::string& configPath, const std::string& /*dataDir*/) {
  struct stat st {};
  if (::stat(configPath.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return {};
  return {
      fmt::format("[velmaro] WARNING: {} is readable by every local user (mode {:04o}); it holds secrets: chmod o-r {}",
                  configPath, st.st_mode & 07777, configPath)};
}

common::Result<std::vector<std::string>> ProtectInstallation(const std::string& /*exeDir*/) {
  return common::Fail("Windows services are not available on this platform");
}

#endif

}  // namespace velmaro::app
