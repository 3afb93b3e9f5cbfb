#pragma once

// Runs the real velmaro binary as a child process for whole-process tests.
//
//   harness::TempDir dir;
//   common::Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
//   auto proc = harness::VelmaroProcess::Start(cfg);
//   ASSERT_TRUE(proc->WaitForStdout({"[cmnd-soap] Starting on"}));
//   ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, "cmnd_soap")));
//   ... talk to 127.0.0.1 ...
//   int status = proc->Stop();
//
// Every address in a harness config is on loopback; tests never reach the
// shipped defaults (the hotel's CMND server, the Mews production API).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "support/temp_dir.h"

namespace velmaro::harness {

using namespace std::chrono_literals;

// Path of the velmaro binary under test.
std::string BinaryPath();

// The command that VelmaroProcess runs, before its own arguments: the binary
// under test by default. The Windows tests put Wine in front of velmaro.exe.
void UseCommand(std::vector<std::string> command);

using testsupport::TempDir;

// Loopback TCP ports that were free when asked: each is bound on 127.0.0.1
// port 0 and released again. The ports of one call are distinct. Nobody
// listens on them afterwards, so one also serves as a "closed port".
std::vector<int> FreeLoopbackPorts(int count);
int FreeLoopbackPort();

// A complete configuration with every address on loopback: the three listen
// addresses on free 127.0.0.1 ports, cmnd_ip 127.0.0.1 with a cmnd_port that
// nobody listens on, mews_platform_address "https://127.0.0.1:1", and
// data_dir = `dataDir`. Tests override single keys as they need, e.g.
// cfg["cmnd_soap"]["cmnd_port"] = std::to_string(sim.Port()).
common::Json LoopbackConfig(const std::string& dataDir);

// Points the gateway of `cfg` at a CMND server on 127.0.0.1:`port` whose
// certificate is issued by the authority in `caFile`, with these credentials.
void UseCMND(common::Json& cfg, int port, const std::string& caFile, const std::string& username,
             const std::string& password);

// How the Mews connector reaches a Mews platform on loopback, and the
// secrets it is configured with.
struct MewsAccess {
  std::string platformAddress;  // "https://127.0.0.1:<port>"
  std::string caFile;           // the authority that issued the platform's certificate
  std::string clientToken;
  std::string accessToken;
  std::string webhookSecret;
  std::string apiKey;  // the connector's own X-API-Key
};

// Points the Mews connector of `cfg` at that platform.
void UseMews(common::Json& cfg, const MewsAccess& mews);

// The port of a section's "listen" value ("cmnd_soap", "checkin_admin",
// "mewsconn") in a config made by LoopbackConfig.
int ListenPort(const common::Json& cfg, std::string_view section);

// A TCP connection to 127.0.0.1:`port` (close-on-exec), or -1.
int ConnectLoopback(int port);

// True once something accepts TCP connections on 127.0.0.1:`port`.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

// Exit status of a child: the exit code when it exited, else 128 + signal
// number (a shell's convention, so a kill by SIGTERM gives 143).
struct RunResult {
  int status = -1;
  std::string out;  // everything the child wrote to stdout
  std::string err;  // everything the child wrote to stderr
};

class VelmaroProcess {
 public:
  // Writes `config` as config.json into a fresh temp dir (the child's working
  // directory) and starts `velmaro --config <that file>` plus `extraArgs`.
  static std::unique_ptr<VelmaroProcess> Start(const common::Json& config,
                                               const std::vector<std::string>& extraArgs = {});
  // Starts `velmaro <args...>` in a fresh temp dir without writing a config.
  static std::unique_ptr<VelmaroProcess> StartWithArgs(const std::vector<std::string>& args);
  // Starts another program the same way (`command` with the program first,
  // an absolute path or a name found in PATH): a peer the tests run, such as
  // a NATS server.
  static std::unique_ptr<VelmaroProcess> StartProgram(const std::vector<std::string>& command);

  // Stops the child if it still runs and removes the temp dir.
  ~VelmaroProcess();
  VelmaroProcess(const VelmaroProcess&) = delete;
  VelmaroProcess& operator=(const VelmaroProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's working directory, holding config.json, stdout.txt, stderr.txt.
  const std::string& Dir() const { return dir_.Path(); }
  std::string ConfigPath() const;

  // Waits until each text occurs within some line of the child's stdout
  // (resp. stderr). False on timeout or when the child exited first.
  bool WaitForStdout(const std::vector<std::string>& texts, std::chrono::milliseconds timeout = 10s);
  bool WaitForStderr(const std::vector<std::string>& texts, std::chrono::milliseconds timeout = 10s);

  std::string Stdout() const;
  std::string Stderr() const;

  // Waits for the child to end by itself; its status, or nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);
  // Ends the child: SIGTERM, then SIGKILL after `grace`. Returns its status
  // (or the status it already ended with).
  int Stop(std::chrono::milliseconds grace = 3s);
  // Ends the child at once with SIGKILL (a crash, a power cut); its status.
  int Kill();

 private:
  VelmaroProcess(TempDir dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  // Runs the velmaro command with `args`, or `program` instead when given.
  static std::unique_ptr<VelmaroProcess> Spawn(TempDir dir, const std::vector<std::string>& args,
                                               const std::vector<std::string>& program = {});
  friend RunResult Run(const std::vector<std::string>& args, const std::optional<common::Json>& config,
                       std::chrono::milliseconds timeout);
  bool waitFor(const std::string& file, const std::vector<std::string>& texts, std::chrono::milliseconds timeout);
  bool reap(bool block);

  TempDir dir_;
  pid_t pid_;
  std::optional<int> status_;
};

// Runs velmaro to its end in a fresh temp dir: `args` as given, and when
// `config` is set it is written as config.json there first (the child's
// working directory, so a plain run without --config finds it). A child still
// running after `timeout` is killed.
RunResult Run(const std::vector<std::string>& args, const std::optional<common::Json>& config = std::nullopt,
              std::chrono::milliseconds timeout = 10s);

}  // namespace velmaro::harness
