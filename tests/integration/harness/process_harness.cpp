/*
 * Starts velmaro, or another program, as a child process in its own temp directory and lets tests
 * wait on it, read its output and end it. A test builds a loopback config, adjusts its keys and
 * passes it to Start, which writes it to disk and hands over to Spawn for the fork and exec. The
 * child's stdout and stderr go to files in that directory, and the waiting methods re-read them on
 * a timer. Exit handling runs through reap, which collects the status once and keeps it for later
 * calls.
 */
#include "process_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmaro::harness {

namespace {

// Pause between attempts in the polling loops here; a timeout can therefore be overrun by about
// this much.
constexpr auto kPoll = 20ms;

// A file that cannot be opened reads as an empty string. The waiting methods rely on this, because
// the child creates its output files only after the fork and the first poll may come earlier.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("harness: cannot write " + path);
}

// Exit code 1 stays 1, while death by SIGKILL (9) becomes 137. A wait status that is neither an
// exit nor a signal death gives -1.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// True when every text occurs within some line of `output`.
bool allInLines(const std::string& output, const std::vector<std::string>& texts) {
  // The texts may be on different lines and in any order, but one text cannot span a line break.
  // An unfinished last line counts too, and an empty list of texts is true at once.
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const auto& text : texts) {
    bool found = false;
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool connects(int port) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string BinaryPath() { return VELMARO_BINARY; }

namespace {
// Returned by reference so that UseCommand can replace it for every later Spawn; children already
// running are unaffected. It must hold at least one element, since Spawn takes the front as the
// program.
std::vector<std::string>& command() {
  static std::vector<std::string> cmd{BinaryPath()};
  return cmd;
}
}  // namespace

void UseCommand(std::vector<std::string> cmd) { command() = std::move(cmd); }

namespace {

// The ports the kernel hands out for outgoing connections and for binds to
// port 0; the harness picks its ports below them.
int ephemeralLow() {
  // These values stand when the range file cannot be opened, as the failed stream then leaves both
  // untouched.
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return low;
}

// Whether `port` can be bound on the loopback address now.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("harness: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is released again straight away, so the answer holds only for this moment and
  // reserves nothing.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<int> FreeLoopbackPorts(int count) {
  // A port the kernel gave for port 0 and that was let go again can be taken
  // by any test's outgoing connection before the service binds it ("Address
  // already in use"). Ports below the ephemeral range are never handed out
  // that way: each test process walks its own stretch of them (from its
  // pid), so processes running side by side rarely meet, and a port taken by
  // anyone is skipped.
  static std::mutex mu;
  // Offset of the next candidate, shared by all calls in the process so that successive calls move
  // on to new ports; -1 means not yet seeded.
  static int next = -1;
  const int low = 10000;
  // With the range starting at 32768 this is 22768, giving ports 10000 to 32767. The floor of 1000
  // keeps the modulus positive when the range starts low.
  const int span = std::max(1000, ephemeralLow() - low);
  std::lock_guard lock(mu);
  // With a span of 22768, pid 1000 starts at offset 18504 and pid 1001 at 3655, so neighbouring
  // pids begin far apart. The product is computed as long because a large pid would overflow int.
  if (next < 0) next = static_cast<int>((static_cast<long>(::getpid()) * 7919) % span);
  std::vector<int> ports;
  for (int tried = 0; static_cast<int>(ports.size()) < count; ++tried) {
    // One full lap has tried each port once; going on would repeat ports and break the promise
    // that those of one call are distinct.
    if (tried == span) throw std::runtime_error("harness: no free loopback port below the ephemeral range");
    const int port = low + next;
    next = (next + 1) % span;
    if (bindable(port)) ports.push_back(port);
  }
  return ports;
}

int FreeLoopbackPort() { return FreeLoopbackPorts(1).front(); }

common::Json LoopbackConfig(const std::string& dataDir) {
  // Taken in one call so that all four differ. The last is given to no listener and serves as the
  // closed CMND port.
  auto ports = FreeLoopbackPorts(4);
  auto loopback = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  return common::Json{
      {"data_dir", dataDir},
      {"cmnd_soap",
       {{"listen", loopback(ports[0])}, {"cmnd_ip", "127.0.0.1"}, {"cmnd_port", std::to_string(ports[3])}}},
      {"checkin_admin", {{"listen", loopback(ports[1])}}},
      {"mewsconn", {{"listen", loopback(ports[2])}, {"mews_platform_address", "https://127.0.0.1:1"}}},
  };
}

void UseCMND(common::Json& cfg, int port, const std::string& caFile, const std::string& username,
             const std::string& password) {
  // The port is stored as a string, as in LoopbackConfig. Changes must be made before Start, which
  // writes the config out once.
  auto& soap = cfg["cmnd_soap"];
  soap["cmnd_ip"] = "127.0.0.1";
  soap["cmnd_port"] = std::to_string(port);
  soap["cmnd_ca_file"] = caFile;
  soap["cmnd_username"] = username;
  soap["cmnd_password"] = password;
}

void UseMews(common::Json& cfg, const MewsAccess& mews) {
  auto& m = cfg["mewsconn"];
  m["mews_platform_address"] = mews.platformAddress;
  m["mews_ca_file"] = mews.caFile;
  m["mews_client_token"] = mews.clientToken;
  m["mews_access_token"] = mews.accessToken;
  m["mews_webhook_secret"] = mews.webhookSecret;
  m["api_key"] = mews.apiKey;
}

int ListenPort(const common::Json& cfg, std::string_view section) {
  std::string listen = cfg.at(std::string(section)).at("listen").get<std::string>();
  return std::stoi(listen.substr(listen.rfind(':') + 1));
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Trying before looking at the clock means that even a zero timeout gets one attempt. The
    // child is not watched here, so one that has died costs the whole timeout.
    if (connects(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::unique_ptr<VelmaroProcess> VelmaroProcess::Start(const common::Json& config,
                                                      const std::vector<std::string>& extraArgs) {
  TempDir dir = TempDir();
  std::string path = dir.Path() + "/config.json";
  writeAll(path, config.dump(2));
  std::vector<std::string> args{"--config", path};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return Spawn(std::move(dir), args);
}

std::unique_ptr<VelmaroProcess> VelmaroProcess::StartWithArgs(const std::vector<std::string>& args) {
  return Spawn(TempDir(), args);
}

std::unique_ptr<VelmaroProcess> VelmaroProcess::StartProgram(const std::vector<std::string>& command) {
  // An empty command would make Spawn fall back to the velmaro command.
  return Spawn(TempDir(), {}, command);
}

std::unique_ptr<VelmaroProcess> VelmaroProcess::Spawn(TempDir dir, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& program) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed (the test process has threads).
  std::string outPath = dir.Path() + "/stdout.txt";
  std::string errPath = dir.Path() + "/stderr.txt";
  std::vector<std::string> argvStore = program.empty() ? command() : program;
  // A bare program name is looked up in PATH now: execvp is not safe after fork.
  std::string executable = argvStore.front();
  if (executable.find('/') == std::string::npos) {
    // The first executable match wins and empty PATH entries are skipped. Only the path to execute
    // changes; argv[0] keeps the bare name.
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');) {
      if (!folder.empty() && ::access((folder + "/" + executable).c_str(), X_OK) == 0) {
        executable = folder + "/" + executable;
        break;
      }
    }
  }
  // All arguments must be in place before the pointers below are taken, since growing the vector
  // can move its strings.
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("harness: fork failed");
  if (pid == 0) {
    // A crashed test run must not leave servers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Files instead of pipes: the child cannot block on a full pipe, and its output stays readable
    // after it ends.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // Setup failures and a failed exec both end as status 127, which the parent sees as an
    // ordinary exit code. _exit skips destructors, so the child's copy of `dir` does not remove
    // the directory.
    if (out < 0 || err < 0 || in < 0 || ::chdir(dir.Path().c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(executable.c_str(), argv.data());
    ::_exit(127);
  }
  return std::unique_ptr<VelmaroProcess>(new VelmaroProcess(std::move(dir), pid));
}

// Stop runs before the members are destroyed, so the child has ended by the time its directory
// goes.
VelmaroProcess::~VelmaroProcess() { Stop(); }

std::string VelmaroProcess::ConfigPath() const { return Dir() + "/config.json"; }

std::string VelmaroProcess::Stdout() const { return readAll(Dir() + "/stdout.txt"); }
std::string VelmaroProcess::Stderr() const { return readAll(Dir() + "/stderr.txt"); }

// A child can be waited for only once, so the status is cached and later calls return true without
// a system call. False means it is still running, or that waitpid failed.
bool VelmaroProcess::reap(bool block) {
  if (status_) return true;
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = statusOf(wstatus);
    return true;
  }
  return false;
}

bool VelmaroProcess::waitFor(const std::string& file, const std::vector<std::string>& texts,
                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The whole file is read on each round, so text printed before the call counts as well.
    if (allInLines(readAll(Dir() + "/" + file), texts)) return true;
    // Output written just before the exit is still in the file: check once more.
    if (reap(false)) return allInLines(readAll(Dir() + "/" + file), texts);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool VelmaroProcess::WaitForStdout(const std::vector<std::string>& texts, std::chrono::milliseconds timeout) {
  return waitFor("stdout.txt", texts, timeout);
}

bool VelmaroProcess::WaitForStderr(const std::vector<std::string>& texts, std::chrono::milliseconds timeout) {
  return waitFor("stderr.txt", texts, timeout);
}

std::optional<int> VelmaroProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  return status_;
}

int VelmaroProcess::Stop(std::chrono::milliseconds grace) {
  // Checked before signalling: once a child is reaped, its pid may belong to another process.
  if (reap(false)) return *status_;
  ::kill(pid_, SIGTERM);
  // A child that handles SIGTERM reports its own exit code, one that does not gives 143, and one
  // that outlasts the grace period is killed and gives 137.
  if (auto s = WaitExit(grace)) return *s;
  ::kill(pid_, SIGKILL);
  reap(true);
  return *status_;
}

int VelmaroProcess::Kill() {
  if (reap(false)) return *status_;
  ::kill(pid_, SIGKILL);
  reap(true);
  return *status_;
}

RunResult Run(const std::vector<std::string>& args, const std::optional<common::Json>& config,
              std::chrono::milliseconds timeout) {
  TempDir dir = TempDir();
  if (config) writeAll(dir.Path() + "/config.json", config->dump(2));
  auto proc = VelmaroProcess::Spawn(std::move(dir), args);
  RunResult r;
  auto status = proc->WaitExit(timeout);
  // On timeout the status is whatever Stop yields, so it can look like a normal exit code. Output
  // is read only after the child has ended, so it is complete.
  r.status = status ? *status : proc->Stop();
  r.out = proc->Stdout();
  r.err = proc->Stderr();
  return r;
}

}  // namespace velmaro::harness
