// The velmaro binary as an operator meets it: flags, configuration faults,
// start-up output and a second instance on the same addresses.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/http_client.h"
#include "common/version.h"
#include "process_harness.h"

namespace velmaro {
namespace {

namespace fs = std::filesystem;
using harness::TempDir;
using harness::VelmaroProcess;

// FlagFaultsAndHelp compares the whole of stderr with this text, so each space, tab and line feed
// counts. A flag added to the binary, or a reworded help line, has to be changed here too.
const std::string kUsage =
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
    "    \tas the first argument: run a hotel group's webhook relay, configured by -config\n";

// Every line of a fatal ending: "YYYY/MM/DD HH:MM:SS <message>".
bool isLogLine(const std::string& line, const std::string& messagePrefix) {
  // Static, so the pattern is compiled once and not for every call. It checks only the shape of
  // the stamp, not whether the month or hour exists. Its last character is the single space before
  // the message.
  static const RE2 stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  re2::StringPiece rest(line);
  // Consume matches only at the start of the line and moves `rest` past the 20 characters of the
  // stamp, so the prefix is compared with the message itself. An empty prefix accepts any line
  // that has a stamp.
  return RE2::Consume(&rest, stamp) && std::string_view(rest.data(), rest.size()).starts_with(messagePrefix);
}

// The last line of `text` without its line feed.
std::string lastLine(const std::string& text) {
  // Only one line feed is dropped: "a\nb\n" becomes "a\nb", its last line feed is at 1, and
  // substr(2) gives "b". Text without a line feed comes back whole, empty text stays empty, and
  // text ending in two line feeds gives an empty line.
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// No flag is given, so the process falls back on the default config.json, which nobody has written
// into its directory. The end of the fatal line, after the last colon, is left open because it
// carries the reason for the failed read.
TEST(ProcessTest, WithoutConfigFileEndsAtOnceAndCreatesNothing) {
  auto proc = VelmaroProcess::StartWithArgs({});
  // WaitExit gives no value while the process still runs. The ASSERT has to come before the
  // dereference, here and in the other tests that wait for an exit.
  auto status = proc->WaitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(isLogLine(lastLine(proc->Stderr()), "Failed to load config: read config file: ")) << proc->Stderr();
  EXPECT_EQ(proc->Stdout(), "");
  EXPECT_FALSE(fs::exists(proc->Dir() + "/data"));
}

// The first three texts are broken as a document: empty, a valid object followed by a second one,
// and an array at the top. The last two are well-formed JSON with a value of the wrong type. All
// must end with the same message prefix; the parser's own detail after it is not pinned.
TEST(ProcessTest, InvalidConfigFileIsRefused) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } const kCases[] = {
      {"empty", "", "Failed to load config: parse config file: "},
      {"trailing text", "{\"data_dir\": \"d\"} {}", "Failed to load config: parse config file: "},
      {"not an object", "[\"data_dir\"]", "Failed to load config: parse config file: "},
      {"quoted retention", R"({"data_dir": "d", "checkin_admin": {"log_retention_days": "7"}})",
       "Failed to load config: parse config file: "},
      {"fractional retention", R"({"data_dir": "d", "checkin_admin": {"log_retention_days": 7.5}})",
       "Failed to load config: parse config file: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir cfgDir;
    std::string path = cfgDir.Path() + "/bad.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the process is started on it.
    std::ofstream(path) << c.text;
    auto proc = VelmaroProcess::StartWithArgs({"-config=" + path});
    auto status = proc->WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(isLogLine(lastLine(proc->Stderr()), c.message)) << proc->Stderr();
    // "d" is the data_dir that most of these texts name. A refused file must leave no directory
    // behind, neither that one nor "data".
    EXPECT_FALSE(fs::exists(proc->Dir() + "/d"));
    EXPECT_FALSE(fs::exists(proc->Dir() + "/data"));
  }
}

// A mistyped password once showed up in the fatal line, and the parser's
// excerpt of a half-written file quoted part of a token.
TEST(ProcessTest, ConfigFaultsNeverShowSecrets) {
  // `secret` is the piece of the value that must not reach stderr. For the cut token it is only
  // "7Qx9vL", without the "tok-" before it, so an excerpt that quotes just the tail of the token
  // fails as well.
  struct Case {
    const char* name;
    const char* text;
    const char* secret;
  } const kCases[] = {
      {"number for the CMND password", R"({"cmnd_soap": {"cmnd_password": 482913}})", "482913"},
      {"bool for the API key", R"({"checkin_admin": {"api_key": true}})", "true"},
      {"file cut inside a token", R"({"mewsconn": {"mews_access_token": "tok-7Qx9vL)", "7Qx9vL"},
      {"bad escape inside a key", R"({"checkin_admin": {"api_key": "k-51Zp\q"}})", "51Zp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir cfgDir;
    std::string path = cfgDir.Path() + "/bad.json";
    std::ofstream(path) << c.text;
    auto r = harness::Run({"-config=" + path});
    EXPECT_EQ(r.status, 1);
    // The prefix is checked along with the secret, because a process that failed earlier for
    // another reason would also print no secret and the case would prove nothing.
    EXPECT_TRUE(isLogLine(lastLine(r.err), "Failed to load config: parse config file: ")) << r.err;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
  }
}

// Output is compared for equality, so a fault line carries no time stamp and nothing may follow
// the usage text. Faults end with 2 and help with 0, both on stderr with stdout empty. A flag
// typed with two dashes is still reported with one: "--install=maybe" is named as "-install".
TEST(ProcessTest, FlagFaultsAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } const kCases[] = {
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {"bad boolean", {"--install=maybe"}, 2, "invalid boolean value \"maybe\" for -install: parse error\n" + kUsage},
      {"missing argument", {"--config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {"help", {"-h"}, 0, kUsage},
      {"long help", {"--help"}, 0, kUsage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = harness::Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// QuoteMeta makes the dots of the version literal; unquoted, "1.2" would also accept "1x2".
// FullMatch allows nothing around the line, and the commit has to be exactly 12 lowercase hex
// digits.
TEST(ProcessTest, VersionNamesReleaseAndCommit) {
  auto r = harness::Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(RE2::FullMatch(r.out, "velmaro " + RE2::QuoteMeta(common::kVersion) + R"( \(commit [0-9a-f]{12}\)\n)"))
      << r.out;
}

// These expectations hold only where the binary is built for a system other than Windows. The last
// case gives -uninstall first and still expects the install message, so the order of the flags
// does not decide.
TEST(ProcessTest, ServiceRegistrationFailsOffWindows) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } const kCases[] = {
      {{"-install"}, "Failed to install service: "},
      {{"--uninstall"}, "Failed to uninstall service: "},
      // install wins when both are given
      {{"-uninstall", "-install"}, "Failed to install service: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    auto r = harness::Run(c.args);
    EXPECT_EQ(r.status, 1);
    // The case's message and the shared reason are joined into one prefix, so both have to stand
    // on the last line of stderr; more text may follow them.
    EXPECT_TRUE(isLogLine(lastLine(r.err), c.message + "Windows services are not available")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// GoogleTest builds a new fixture object for each test, so no two tests share a directory. The
// process handles are locals of the test bodies and are destroyed before this member is.
class RunningProcessTest : public ::testing::Test {
 protected:
  TempDir dataParent_;
};

TEST_F(RunningProcessTest, StartsServicesAfterBannerAndCreatesDataDir) {
  // Neither "nested" nor "data" exists yet, so the start has to create the parent as well. The
  // "./" and the trailing slash check that an untidy path ends up as the same directory, which is
  // looked up below by its plain name.
  std::string dataDir = dataParent_.Path() + "/nested/./data/";
  common::Json cfg = harness::LoopbackConfig(dataDir);
  auto proc = VelmaroProcess::Start(cfg);

  // The expected lines are built from the configuration handed to the process, so they follow
  // whatever address it holds.
  const std::string gateway = "[cmnd-soap] Starting on " + cfg["cmnd_soap"]["listen"].get<std::string>();
  const std::string admin = "[checkin-admin] Starting on " + cfg["checkin_admin"]["listen"].get<std::string>();
  ASSERT_TRUE(proc->WaitForStdout({gateway, admin})) << proc->Stdout() << proc->Stderr();
  // The printed line says only that a service is starting. Whether its port accepts connections is
  // a separate question and needs its own wait.
  EXPECT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "cmnd_soap"))) << proc->Stderr();
  EXPECT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "checkin_admin"))) << proc->Stderr();

  std::string out = proc->Stdout();
  // The three escaped bytes are the UTF-8 form of the dash U+2014, which the pattern below writes
  // as a code point.
  EXPECT_TRUE(out.starts_with("Velmaro " + std::string(common::kVersion) + " \xE2\x80\x94 Starting all services...\n"))
      << out;
  // The gateway starts before the check-in admin; both print whole lines.
  static const RE2 lines(
      R"(Velmaro [0-9.]+ \x{2014} Starting all services\.\.\.\n(\[[a-z-]+\] Starting on [0-9.:]+\n)+)");
  // The repeated group leaves room for the start lines of further services. FullMatch fails on
  // anything else in the output, such as two lines run into each other.
  EXPECT_TRUE(RE2::FullMatch(out, lines)) << out;

  struct stat st {};
  ASSERT_EQ(::stat((dataParent_.Path() + "/nested/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can only be read by setting it, so it is set to 0 and put back by the next call. Between
  // the two calls the whole test process has no mask, so nothing may create files there.
  mode_t mask = ::umask(0);  // the child inherited ours
  ::umask(mask);
  // The `& 0777` drops the file type bits from st_mode. With a mask of 022 the directory must have
  // 0755, with 027 it must have 0750.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  // SIGTERM is the orderly stop: status 0, said in the log.
  EXPECT_EQ(proc->Stop(std::chrono::seconds(10)), 0) << proc->Stderr();
  // Stderr is read after Stop has returned, so both lines of the shutdown have had their chance to
  // be written.
  EXPECT_NE(proc->Stderr().find("Velmaro \u2014 SIGTERM: stopping"), std::string::npos) << proc->Stderr();
  EXPECT_NE(proc->Stderr().find("Velmaro \u2014 stopped"), std::string::npos) << proc->Stderr();
}

// The doubled slash and the leading "./" must resolve against the process's own working directory.
// The directory is looked for once, without polling, so it has to exist by the time the gateway
// announces itself.
TEST_F(RunningProcessTest, RelativeDataDirIsCreatedInWorkingDirectory) {
  common::Json cfg = harness::LoopbackConfig("./rel//data/");
  auto proc = VelmaroProcess::Start(cfg);
  ASSERT_TRUE(proc->WaitForStdout({"[cmnd-soap] Starting on"})) << proc->Stderr();
  EXPECT_TRUE(fs::is_directory(proc->Dir() + "/rel/data"));
}

// A misspelt key is named at the start, with the key meant, and the start
// goes on with that setting's default.
TEST_F(RunningProcessTest, UnknownKeyIsWarnedAboutAtTheStart) {
  common::Json cfg = harness::LoopbackConfig(dataParent_.Path() + "/data");
  // One wrong letter in an otherwise known key. The start has to get as far as announcing mewsconn
  // on stdout; the warning goes to stderr, a different stream, and is therefore waited for
  // separately.
  cfg["checkin_admin"]["log_retention_dayz"] = 3;
  auto proc = VelmaroProcess::Start(cfg);
  ASSERT_TRUE(proc->WaitForStdout({"[mewsconn] Starting on"})) << proc->Stderr();
  EXPECT_TRUE(
      proc->WaitForStderr({"[velmaro] WARNING: unknown key \"checkin_admin.log_retention_dayz\" is ignored "
                           "(did you mean \"checkin_admin.log_retention_days\"?)"}))
      << proc->Stderr();
}

// The parent of the data directory is a regular file, so creating it fails even for root, which a
// directory without write permission would not ensure.
TEST_F(RunningProcessTest, UncreatableDataDirIsFatal) {
  std::string blocker = dataParent_.Path() + "/file";
  std::ofstream(blocker) << "x";
  common::Json cfg = harness::LoopbackConfig(blocker + "/data");
  auto proc = VelmaroProcess::Start(cfg);
  auto status = proc->WaitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(isLogLine(lastLine(proc->Stderr()), "Failed to create data directory " + blocker + "/data: "))
      << proc->Stderr();
  // Not even the banner may be printed: the data directory has to be dealt with before any service
  // is announced.
  EXPECT_EQ(proc->Stdout(), "");
}

// A trust file that cannot serve was once skipped in silence, and every CMND
// call then failed with an unrelated TLS error.
TEST_F(RunningProcessTest, BrokenTrustFileStopsTheStart) {
  const std::string absent = dataParent_.Path() + "/absent.pem";
  const std::string empty = dataParent_.Path() + "/empty.pem";
  // Opening the stream creates the file and nothing is written to it, so it exists with zero
  // bytes. absent.pem is never created, which gives the two different faults below.
  std::ofstream(empty).flush();
  struct Case {
    std::string key;
    std::string file;
    std::string message;
  } const kCases[] = {
      {"cmnd_soap.cmnd_ca_file", absent,
       "Failed to load config: cmnd_soap.cmnd_ca_file: open " + absent + ": No such file or directory"},
      {"cmnd_soap.cmnd_ca_file", empty,
       "Failed to load config: cmnd_soap.cmnd_ca_file: " + empty + " holds no certificate"},
      {"mewsconn.mews_ca_file", empty,
       "Failed to load config: mewsconn.mews_ca_file: " + empty + " holds no certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key + " " + c.file);
    common::Json cfg = harness::LoopbackConfig(dataParent_.Path() + "/data");
    const auto dot = c.key.find('.');
    // The key is cut at its first dot: "cmnd_soap.cmnd_ca_file" has it at 9, giving section
    // "cmnd_soap" and setting "cmnd_ca_file". Every key in the table needs that dot.
    cfg[c.key.substr(0, dot)][c.key.substr(dot + 1)] = c.file;
    auto r = harness::Run({}, cfg);
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is passed here, not its last line, so the fatal line has to be the first
    // one. The added line feed makes the message end exactly where the case says.
    EXPECT_TRUE(isLogLine(r.err, c.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A body nested 200,000 deep once overflowed the stack while its tree was
// copied, taking every service of the process down.
TEST_F(RunningProcessTest, DeeplyNestedBodiesAreAnsweredAsInvalidJSON) {
  common::Json cfg = harness::LoopbackConfig(dataParent_.Path() + "/data");
  // The webhook case sends this same key in its header. With a wrong key, two refusals would
  // compare equal without either body having been parsed.
  cfg["checkin_admin"]["api_key"] = "nesting-key";
  auto proc = VelmaroProcess::Start(cfg);
  const auto base = [&](const char* section) {
    return "http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg, section));
  };
  ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "cmnd_soap"))) << proc->Stderr();
  ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "checkin_admin"))) << proc->Stderr();

  // The brackets are balanced, so both bodies built from it are well-formed JSON and only their
  // depth can be the reason for refusing them.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');  // 400 KB
  struct Case {
    const char* name;
    std::string url;
    common::Headers headers;
    std::string body;
  } const kCases[] = {
      {"stay webhook",
       base("checkin_admin") + "/webhook/checkin",
       {{"X-API-Key", "nesting-key"}},
       R"({"mews_room": "101", "changes": {"notes": )" + deep + "}}"},
      {"gateway action", base("cmnd_soap") + "/cmnd-api.php", {}, R"({"action": "checkin", "room": )" + deep + "}"},
  };
  common::HttpClient client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // This body breaks off after the colon and serves as the yardstick: the nested body must get
    // the same status and the same text, so the test does not fix what that answer is.
    auto invalid = client.Post(c.url, "application/json", "{\"mews_room\": ", c.headers);
    auto nested = client.Post(c.url, "application/json", c.body, c.headers);
    ASSERT_TRUE(invalid) << invalid.error().message;
    // A process brought down by the nested body shows up here as a failed request, and its stderr
    // is printed with the error.
    ASSERT_TRUE(nested) << nested.error().message << proc->Stderr();
    EXPECT_EQ(nested->status, invalid->status);
    EXPECT_EQ(nested->body, invalid->body);
  }
  auto health = client.Get(base("checkin_admin") + "/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  // A wait of zero only asks: no value means that the process is still running after all the
  // requests.
  EXPECT_FALSE(proc->WaitExit(std::chrono::milliseconds(0)));
}

TEST_F(RunningProcessTest, SecondInstanceOnSameAddressesFails) {
  common::Json cfg = harness::LoopbackConfig(dataParent_.Path() + "/data");
  auto first = VelmaroProcess::Start(cfg);
  ASSERT_TRUE(first->WaitForStdout({"[cmnd-soap] Starting on"})) << first->Stderr();
  // The first instance must hold its port before the second one starts. Otherwise the second could
  // win the address and the first would be the one to fail.
  ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "cmnd_soap"))) << first->Stderr();

  auto second = VelmaroProcess::Start(cfg);
  auto status = second->WaitExit();
  ASSERT_TRUE(status) << second->Stdout() << second->Stderr();
  EXPECT_EQ(*status, 1);
  // The listener's error is the fatal line.
  EXPECT_TRUE(isLogLine(lastLine(second->Stderr()), "")) << second->Stderr();
  EXPECT_FALSE(lastLine(second->Stderr()).empty());

  // The first instance keeps serving.
  EXPECT_FALSE(first->WaitExit(std::chrono::milliseconds(200)));
  // The second instance's failed start must not disturb the first, so its port is tried again
  // after the second has ended.
  EXPECT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "cmnd_soap"), std::chrono::milliseconds(500)));
}

// A configuration file that every local user can read gives away the CMND
// password, the Mews tokens and the API keys: the start says so, and goes on.
TEST_F(RunningProcessTest, ConfigReadableByOthersIsWarnedAbout) {
  // Only the read bit for others, 0004, decides: 0604 is warned about, while 0640, readable by the
  // group, is not.
  struct Case {
    mode_t mode;
    bool warned;
  } const kCases[] = {{0644, true}, {0604, true}, {0640, false}, {0600, false}};
  for (const auto& c : kCases) {
    // The trace prints the mode in decimal, so a failure of the 0644 case is labelled 420.
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string path = dir.Path() + "/config.json";
    std::ofstream(path) << harness::LoopbackConfig(dir.Path() + "/data").dump();
    // chmod sets the mode exactly, whereas the mode of a newly created file depends on the umask
    // of whoever runs the test.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto proc = VelmaroProcess::StartWithArgs({"-config", path});
    ASSERT_TRUE(proc->WaitForStdout({"[cmnd-soap] Starting on"})) << proc->Stderr();
    const std::string warning = fmt::format(
        "[velmaro] WARNING: {} is readable by every local user (mode {:04o}); it holds secrets: chmod o-r {}\n", path,
        c.mode, path);
    // Stderr is read once, without waiting for the warning, so the warning has to be written
    // before the first service announces itself.
    const std::string err = proc->Stderr();
    EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << err;
    // For 0640 and 0600 this also fails on a [velmaro] warning in some other wording, which the
    // search for the exact text would miss.
    EXPECT_EQ(err.find("WARNING") != std::string::npos && err.find("[velmaro]") != std::string::npos, c.warned) << err;
  }
}

// --check-config loads the file as a start would and reports, without
// starting a service or creating the data directory, and without a secret.
TEST(ProcessTest, CheckConfigReportsWithoutStarting) {
  // These are the same values that `safe` sets below, and every case is searched for all of them.
  // A secret added to `safe` has to be added here too, or a leak of it goes unnoticed.
  const std::vector<std::string> kSecrets = {"pw-7Hq2",   "adminkey-k4Rt", "connkey-Zx81",
                                             "hook-Pm55", "client-Tk09",   "access-Lw33"};
  // Every secret set, every listener on loopback.
  auto safe = [](common::Json& cfg) {
    cfg["cmnd_soap"]["cmnd_password"] = "pw-7Hq2";
    cfg["checkin_admin"]["api_key"] = "adminkey-k4Rt";
    cfg["mewsconn"]["api_key"] = "connkey-Zx81";
    cfg["mewsconn"]["mews_webhook_secret"] = "hook-Pm55";
    cfg["mewsconn"]["mews_client_token"] = "client-Tk09";
    cfg["mewsconn"]["mews_access_token"] = "access-Lw33";
  };
  // `change` edits a loopback configuration before it is used; a null one means that no
  // configuration is written at all. `out` holds fragments because ports and directories differ
  // from run to run.
  struct Case {
    const char* name;
    std::function<void(common::Json&)> change;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;     // lines, or parts of lines, that must appear
    std::vector<std::string> absent;  // texts that must not appear
    std::string err;                  // the fatal line's message, for status 1
  };
  // Most cases call `safe` first and then change only the settings they are about, so a warning or
  // fault that appears comes from those settings. The second case leaves the secrets out to bring
  // up the warnings about them.
  const std::vector<Case> kCases = {
      {"everything set",
       safe,
       {"--check-config"},
       0,
       {"Configuration config.json is valid.\n",
        "cmnd-soap: listens on 127.0.0.1:", "cmnd-soap: calls the CMND server at https://127.0.0.1:", "(password set)",
        "checkin-admin: calls the gateway at http://127.0.0.1:", "/cmnd-api.php\n",
        "mewsconn: calls the Mews platform at https://127.0.0.1:1 (mews_client_token set, mews_access_token set)",
        "mewsconn: calls the check-in admin at http://127.0.0.1:", "/cmnd-room-status.php\n",
        "(api_key set, mews_webhook_secret set)", "does not exist yet; a start creates it\n"},
       {"WARNING: checkin_admin", "WARNING: mewsconn", "WARNING: cmnd_soap", "Starting"},
       ""},
      {"secrets left empty",
       [](common::Json&) {},
       {"-check-config"},
       0,
       {"(password empty)", "WARNING: checkin_admin.api_key is empty", "WARNING: mewsconn.api_key is empty",
        "WARNING: mewsconn.mews_webhook_secret is empty"},
       {"Starting"},
       ""},
      {"admin on every interface",
       [&](common::Json& cfg) {
         safe(cfg);
         // An address without a host means every interface. The port is kept, so the listen
         // address stays valid and only its reach changes.
         cfg["checkin_admin"]["listen"] = ":" + std::to_string(harness::ListenPort(cfg, "checkin_admin"));
       },
       {"--check-config"},
       0,
       {"WARNING: checkin_admin.listen :",
        " is reachable from other machines and checkin_admin.allowed_origins is "
        "empty"},
       {"WARNING: cmnd_soap", "WARNING: mewsconn", "Starting"},
       ""},
      {"on every interface, origins named",
       [&](common::Json& cfg) {
         safe(cfg);
         cfg["mewsconn"]["listen"] = "0.0.0.0:" + std::to_string(harness::ListenPort(cfg, "mewsconn"));
         // The counterpart of the case before: this listener is open to other machines too, but a
         // named origin is enough to keep the warning away.
         cfg["mewsconn"]["allowed_origins"] = common::Json::array({"https://pms.example.com"});
       },
       {"--check-config"},
       0,
       {"mewsconn: listens on 0.0.0.0:"},
       {"WARNING: mewsconn", "Starting"},
       ""},
      {"Mews tokens over plain http",
       [&](common::Json& cfg) {
         safe(cfg);
         cfg["mewsconn"]["mews_platform_address"] = "http://api.mews.com";
       },
       {"--check-config"},
       1,
       {},
       {},
       "Failed to load config: mewsconn.mews_platform_address: http://api.mews.com would send the Mews tokens "
       "unencrypted; use https://"},
      {"absent trust file",
       [&](common::Json& cfg) {
         safe(cfg);
         // The name is relative while the expected message goes on with "open /", so the path has
         // to be reported as an absolute one.
         cfg["cmnd_soap"]["cmnd_ca_file"] = "absent.pem";
       },
       {"--check-config"},
       1,
       {},
       {},
       "Failed to load config: cmnd_soap.cmnd_ca_file: open /"},
      {"wrong type",
       // A number no time stamp of the log line can hold.
       [](common::Json& cfg) { cfg["checkin_admin"]["api_key"] = 731946285; },
       {"--check-config"},
       1,
       {},
       {"731946285"},
       "Failed to load config: parse config file: "},
      {"listen port beyond 65535",
       [&](common::Json& cfg) {
         safe(cfg);
         // The port has to be range-checked before it is narrowed: cut to 16 bits, 99999 would
         // become 34463 and pass for a valid port.
         cfg["cmnd_soap"]["listen"] = "127.0.0.1:99999";
       },
       {"--check-config"},
       1,
       {},
       {},
       "Failed to load config: cmnd_soap.listen: invalid port \"99999\" (1 to 65535)"},
      {"data_dir under a regular file",
       // config.json lies in the working directory.
       [&](common::Json& cfg) {
         safe(cfg);
         // Nothing can be created below a regular file, so the check has to find this fault
         // although it creates no directory itself.
         cfg["data_dir"] = "config.json/data";
       },
       {"--check-config"},
       1,
       {},
       {},
       "Failed to create data directory /"},
      {"misspelt key, relative data_dir",
       [&](common::Json& cfg) {
         safe(cfg);
         cfg["data_dir"] = "relative-data";
         // One "l" too many. Here the warning is expected on stdout as part of the report, while a
         // real start writes it to stderr.
         cfg["mewsconn"]["reconcile_intervall_seconds"] = 5;
       },
       {"--check-config"},
       0,
       {"WARNING: unknown key \"mewsconn.reconcile_intervall_seconds\" is ignored (did you mean "
        "\"mewsconn.reconcile_interval_seconds\"?)\n",
        "data_dir: /", "/relative-data\n"},
       {"data_dir: relative-data"},
       ""},
      {"no config file",
       nullptr,
       {"--check-config", "-config", "missing.json"},
       1,
       {},
       {},
       "Failed to load config: read config file: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dataParent;
    const std::string dataDir = dataParent.Path() + "/data";
    std::optional<common::Json> cfg;
    // An empty std::function counts as false, so `cfg` stays without a value and the run gets no
    // configuration, which is what the missing.json case needs.
    if (c.change) {
      cfg = harness::LoopbackConfig(dataDir);
      c.change(*cfg);
    }
    auto r = harness::Run(c.args, cfg);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << text << " not in\n" << r.out;
    // Both streams are searched together, so a forbidden text or a secret fails the case wherever
    // it is printed.
    for (const auto& text : c.absent) EXPECT_EQ((r.out + r.err).find(text), std::string::npos) << text;
    for (const auto& secret : kSecrets) EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
    // The parent directory was made for this case alone, so a directory found here could only come
    // from the run.
    EXPECT_FALSE(fs::exists(dataDir));
    // `err` is looked at only for a failing case. There the fatal line must be the last one on
    // stderr and stdout must be empty, so a failed check never prints part of a report.
    if (c.status == 1) {
      EXPECT_TRUE(isLogLine(lastLine(r.err), c.err)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
}  // namespace velmaro
