/*
 * Turns the command line into a ParseOutcome without printing or exiting; the caller acts on the
 * exit code and message. Arguments are read left to right over the defaults in Flags, so a
 * repeated flag overwrites its earlier value. The first fault or help request ends the parsing at
 * once and attaches the usage text. Values that appear in a boolean fault are quoted first, so odd
 * bytes stay readable.
 */
#include "app/flags.h"

#include <string_view>

namespace velmaro::app {

namespace {

// The boolean spellings a flag accepts after "=".
std::optional<bool> parseBool(std::string_view s) {
  // Matching is exact: "yes", "tRUE" and an empty text all give nullopt, which ParseFlags reports
  // as a fault.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string hexEscape(unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  // The high four bits pick the first digit and the low four the second: 0x1b becomes \x1b.
  return {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xF]};
}

// A double-quoted form of `s` with backslash escapes, so a fault message shows
// control bytes and invalid UTF-8 legibly.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the range checks below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // `continue` moves on to the next byte of the loop; a `break` would only leave the switch
        // and add the byte again below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += hexEscape(c);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Copy a well-formed UTF-8 sequence; escape a stray byte.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Lead bytes 0xF5 and up fall into the three-byte case of `len`, so they are turned away here.
    // The size check keeps the loop below from reading past the end of a cut-off sequence.
    bool ok = len > 0 && c < 0xF5 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      // Each following byte must have the bit pattern 10xxxxxx.
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      // The loop's own ++i adds the last step: for the two bytes C3 A9, `i` moves by one here and
      // by one there.
      i += len - 1;
    } else {
      // Only this byte is escaped; the next one is judged afresh as a possible lead byte.
      out += hexEscape(c);
    }
  }
  return out + "\"";
}

ParseOutcome fault(ParseOutcome o, const std::string& line) {
  o.exitCode = 2;
  o.message = line + "\n" + Usage();
  return o;
}

}  // namespace

std::string Usage() {
  return "Usage of velmaro:\n"
         "  -check-config\n"
         "    \tcheck the configuration and show what it sets up, then exit\n"
         "  -config string\n"
         "    \tpath to config.json (default \"config.json\")\n"
         "  -install\n"
         "    \tinstall as Windows service\n"
         "  -uninstall\n"
         "    \tuninstall Windows service\n"
         "  -version\n"
         "    \tprint the version and the build's commit, then exit\n"
         "  relay\n"
         "    \tas the first argument: run a hotel group's webhook relay, configured by -config\n";
}

ParseOutcome ParseFlags(std::span<const std::string> args) {
  ParseOutcome o;
  std::size_t i = 0;
  // The mode counts only in first place. After a flag, "relay" is an ordinary non-flag argument
  // and ends the parsing.
  if (!args.empty() && args[0] == "relay") {
    o.flags.Relay = true;
    i = 1;
  }
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag and ends the parsing as well.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    // Steps past the flag now, so `i` already names the argument that may hold its value.
    ++i;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fault(o, "bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first "=": "-config=a=b" gives the name "config" and the value "a=b".
    // "-config=" gives an empty value, which differs from no value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    if (name == "config") {
      if (!value) {
        if (i == args.size()) return fault(o, "flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like: "-config -install" sets the path to
        // "-install".
        value = args[i++];
      }
      o.flags.Config = *value;
    } else if (name == "install" || name == "uninstall" || name == "check-config" || name == "version") {
      // A boolean never takes the next argument: "-install false" sets Install to true, then stops
      // at "false".
      bool set = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fault(o, "invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
        set = *b;
      }
      (name == "install"     ? o.flags.Install
       : name == "uninstall" ? o.flags.Uninstall
       : name == "version"   ? o.flags.Version
                             : o.flags.CheckConfig) = set;
    } else if (name == "help" || name == "h") {
      o.exitCode = 0;
      o.message = Usage();
      return o;
    } else {
      return fault(o, "flag provided but not defined: -" + name);
    }
  }
  return o;
}

}  // namespace velmaro::app
