#pragma once

#include <optional>
#include <span>
#include <string>

namespace velmaro::app {

struct Flags {
  // "relay" as the first argument: run the hotel group's webhook relay
  // instead of the hotel's services; --config then names the relay's file.
  bool Relay = false;
  std::string Config = "config.json";
  bool Install = false;
  bool Uninstall = false;
  // Load and report on the configuration, then end without starting anything.
  bool CheckConfig = false;
  // Print the version and the build's commit, then end.
  bool Version = false;
};

// What parsing the command line decided. When `exitCode` is set the process
// ends with it at once (0 after a help request, 2 after a fault), having
// written `message` (the fault line, if any, and the usage text) to stderr.
struct [[nodiscard]] ParseOutcome {
  Flags flags;
  std::optional<int> exitCode;
  std::string message;
};

// Parses the arguments that follow the program name: the mode "relay"
// first if given, then flags of one or two dashes, "-name=value" or "-name value" for text,
// "-name" or "-name=<bool>" for booleans; parsing stops at the first
// non-flag argument or after "--".
ParseOutcome ParseFlags(std::span<const std::string> args);

// "Usage of velmaro:" and one entry per flag with its help and default.
std::string Usage();

}  // namespace velmaro::app
