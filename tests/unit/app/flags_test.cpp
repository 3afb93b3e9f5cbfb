#include "app/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::app {
namespace {

ParseOutcome parse(std::vector<std::string> args) { return ParseFlags(args); }

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    bool install;
    bool uninstall;
    bool checkConfig = false;
    bool relay = false;
  } const kCases[] = {
      {"nothing", {}, "config.json", false, false},
      {"one dash, blank", {"-config", "a.json"}, "a.json", false, false},
      {"two dashes, blank", {"--config", "b.json"}, "b.json", false, false},
      {"equals", {"-config=c.json"}, "c.json", false, false},
      {"two dashes, equals", {"--config=d=e.json"}, "d=e.json", false, false},
      {"empty value", {"-config="}, "", false, false},
      {"value that looks like a flag", {"-config", "-install"}, "-install", false, false},
      {"last one wins", {"-config", "x", "-config", "y"}, "y", false, false},
      {"bare booleans", {"-install", "--uninstall"}, "config.json", true, true},
      {"boolean true forms", {"-install=1", "-uninstall=True"}, "config.json", true, true},
      {"boolean false forms", {"-install", "-install=F", "--uninstall=FALSE"}, "config.json", false, false},
      {"bool does not take the next argument", {"-install", "false"}, "config.json", true, false},
      {"stops at first non-flag", {"run", "-install"}, "config.json", false, false},
      {"single dash is not a flag", {"-", "-install"}, "config.json", false, false},
      {"stops after --", {"-config", "a", "--", "-install"}, "a", false, false},
      {"check-config, one dash", {"-check-config", "-config", "e.json"}, "e.json", false, false, true},
      {"check-config, two dashes", {"--check-config"}, "config.json", false, false, true},
      {"check-config turned off", {"--check-config", "-check-config=false"}, "config.json", false, false, false},
      {"relay mode", {"relay", "--config", "relay.json"}, "relay.json", false, false, false, true},
      {"relay mode, check-config", {"relay", "-check-config"}, "config.json", false, false, true, true},
      {"relay only as the first argument", {"-config", "a", "relay"}, "a", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = parse(c.args);
    ASSERT_FALSE(o.exitCode) << o.message;
    EXPECT_EQ(o.flags.Config, c.config);
    EXPECT_EQ(o.flags.Install, c.install);
    EXPECT_EQ(o.flags.Uninstall, c.uninstall);
    EXPECT_EQ(o.flags.CheckConfig, c.checkConfig);
    EXPECT_EQ(o.flags.Relay, c.relay);
  }
}

TEST(FlagsTest, FaultsPrintTheErrorAndUsageAndExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } const kCases[] = {
      {"unknown flag", {"-x"}, "flag provided but not defined: -x"},
      {"unknown flag, two dashes, value", {"--port=1"}, "flag provided but not defined: -port"},
      {"flags are case-sensitive", {"-Config", "a"}, "flag provided but not defined: -Config"},
      {"bad boolean", {"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {"empty boolean", {"--uninstall="}, "invalid boolean value \"\" for -uninstall: parse error"},
      {"boolean with quote", {"-install=a\"b"}, "invalid boolean value \"a\\\"b\" for -install: parse error"},
      {"boolean with control and stray bytes",
       {"-install=a\x01\xff"},
       "invalid boolean value \"a\\x01\\xff\" for -install: parse error"},
      {"missing argument", {"-config"}, "flag needs an argument: -config"},
      {"missing argument, two dashes", {"-install", "--config"}, "flag needs an argument: -config"},
      {"three dashes", {"---config", "a"}, "bad flag syntax: ---config"},
      {"equals without name", {"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = parse(c.args);
    ASSERT_TRUE(o.exitCode);
    EXPECT_EQ(*o.exitCode, 2);
    EXPECT_EQ(o.message, c.line + "\n" + Usage());
  }
}

TEST(FlagsTest, HelpPrintsUsageAndExitsZero) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    SCOPED_TRACE(arg);
    auto o = parse({"-config", "a", arg, "-bogus"});
    ASSERT_TRUE(o.exitCode);
    EXPECT_EQ(*o.exitCode, 0);
    EXPECT_EQ(o.message, Usage());
  }
}

TEST(FlagsTest, UsageText) {
  EXPECT_EQ(Usage(),
            "Usage of velmaro:\n"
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
            "    \tas the first argument: run a hotel group's webhook relay, configured by -config\n");
}

}  // namespace
}  // namespace velmaro::app
