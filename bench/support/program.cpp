/*
 * Splits a bench's command line at "--" and runs the command found there as a child process with
 * the bench's settings. Start lays those settings over the harness's loopback configuration,
 * launches the process and waits for its log line, then its ports. The finished Program keeps that
 * same JSON, from which Base looks up a service's port. Failures checked here end the whole bench
 * with a message, so callers get no error to handle.
 */
#include "program.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velmaro::bench {

using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

bool onLoopback(const std::string& hostOrURL) {
  return hostOrURL == "127.0.0.1" || hostOrURL.starts_with("https://127.0.0.1:");
}

}  // namespace

std::vector<std::string> CommandAfterDashes(int& argc, char** argv) {
  // Splits at the first "--"; later ones stay in the command. For `bench 100 -- wine x.exe`, i is
  // 2, the command is {wine, x.exe} and argc becomes 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") != 0) continue;
    std::vector<std::string> command(argv + i + 1, argv + argc);
    argc = i;
    if (command.empty()) die("nothing after \"--\"");
    // The program starts in a directory of its own: a word naming a file
    // here (`build/src/app/velmaro`, Wine's `build-windows/velmaro.exe`)
    // names it by its absolute path.
    for (auto& word : command) {
      std::error_code ec;
      // A word without a slash, such as `wine`, stays as it is even if a file here has that name.
      if (std::filesystem::path(word).is_relative() && word.find('/') != std::string::npos &&
          std::filesystem::exists(word, ec)) {
        if (auto absolute = std::filesystem::absolute(word, ec); !ec) word = absolute.string();
      }
    }
    return command;
  }
  return {};
}

std::unique_ptr<Program> Program::Start(const std::vector<std::string>& command, const config::Config& cfg) {
  if (!onLoopback(cfg.CMNDSoap.CMNDIp)) die("the CMND address must be 127.0.0.1");
  common::Json json = harness::LoopbackConfig(cfg.DataDir);
  // The port must be numeric text, since std::stoi throws on anything else.
  harness::UseCMND(json, std::stoi(cfg.CMNDSoap.CMNDPort), cfg.CMNDSoap.CMNDCAFile, cfg.CMNDSoap.CMNDUsername,
                   cfg.CMNDSoap.CMNDPassword);
  auto& admin = json["checkin_admin"];
  admin["api_key"] = cfg.CheckinAdmin.APIKey;
  admin["fail_on_missing_mapping"] = cfg.CheckinAdmin.FailOnMissingMapping;
  admin["auto_create_mapping"] = cfg.CheckinAdmin.AutoCreateMapping;
  // Benches without Mews keep the harness's closed loopback address and do
  // not reconcile with it.
  auto& conn = json["mewsconn"];
  conn["reconcile_interval_seconds"] = 0;
  if (const auto& m = cfg.Mewsconn; onLoopback(m.MewsPlatformAddress)) {
    conn["reconcile_interval_seconds"] = m.ReconcileIntervalSeconds;
    harness::UseMews(json, {.platformAddress = m.MewsPlatformAddress,
                            .caFile = m.MewsCAFile,
                            .clientToken = m.MewsClientToken,
                            .accessToken = m.MewsAccessToken,
                            .webhookSecret = m.MewsWebhookSecret,
                            .apiKey = m.APIKey});
  }

  // Must come before Start, which is given the configuration but no command.
  harness::UseCommand(command);
  auto process = harness::VelmaroProcess::Start(json);
  // Wine's first start in a fresh prefix takes seconds.
  if (!process->WaitForStdout({"[mewsconn] Starting on"}, 120s)) {
    die("the program did not start:\n" + process->Stdout() + process->Stderr());
  }
  for (const char* section : {"cmnd_soap", "checkin_admin", "mewsconn"}) {
    if (!harness::WaitForPort(harness::ListenPort(json, section), 30s)) die(std::string(section) + " does not answer");
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Program>(new Program(std::move(process), std::move(json)));
}

std::string Program::Base(std::string_view section) const {
  return "http://127.0.0.1:" + std::to_string(harness::ListenPort(cfg_, section));
}

}  // namespace velmaro::bench
