// velmaro-sim: runs the outside platforms' simulators on loopback for demos.
// Each simulator has its own flags and start function; they share the
// signal handling and the "<name> listening on <url>" start lines.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmnd_sim.h"
#include "common/clock.h"
#include "common/host_port.h"
#include "common/log.h"
#include "mews_demo.h"
#include "mews_sim.h"

#include <fmt/format.h>

namespace {

using velmaro::common::PrintLine;

// A listen address taken from a flag. Port 0 asks for a picked port, so the start lines print the
// simulator's Port() and not this field.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};

std::optional<HostPort> ParseHostPort(std::string_view text) {
  auto parts = velmaro::common::SplitHostPort(text);
  if (!parts || parts->host.empty()) return std::nullopt;
  auto port = velmaro::common::ParsePort(parts->port);
  if (!port) return std::nullopt;
  return HostPort{std::move(parts->host), *port};
}

std::string URLHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Flags as "--name value" or "--name=value"; unknown names are an error.
std::optional<std::map<std::string, std::string>> ParseFlags(int argc, char** argv,
                                                             const std::map<std::string, std::string>& defaults) {
  // The defaults double as the list of known names. Starting from a copy means that each flag main
  // reads has a value, given or not.
  auto flags = defaults;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) return std::nullopt;
    arg.remove_prefix(2);
    std::string name;
    std::string value;
    // Splits at the first '=' only, so a value may contain more of them: "--password=a=b" gives
    // the name "password" and the value "a=b". "--cert=" sets an empty value.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else {
      name = std::string(arg);
      // In the two-argument form the next argument is the value whatever it looks like, and ++i
      // keeps the loop from reading it again as a flag.
      if (i + 1 >= argc) return std::nullopt;
      value = argv[++i];
    }
    // Must come before the assignment, because operator[] would add an unknown name to the map.
    // When a flag is repeated, the last one wins.
    if (!flags.contains(name)) return std::nullopt;
    flags[name] = value;
  }
  return flags;
}

// Sets the observer before Start, so that a document arriving right after the port opens is
// printed too. On failure it reports to stderr and returns false, which main turns into exit code
// 1.
bool StartCMND(velmaro::sim::CMNDSimulator& sim, const HostPort& listen) {
  sim.SetDocumentObserver([](const velmaro::sim::CMNDSimulator::Document& doc) {
    std::string line = fmt::format("cmnd-sim received {} {} room={}", doc.service, doc.message, doc.room);
    if (!doc.detail.empty()) line += " " + doc.detail;
    PrintLine(line);
  });
  if (auto r = sim.Start(listen.host, listen.port); !r) {
    std::fprintf(stderr, "cmnd-sim: %s\n", r.error().message.c_str());
    return false;
  }
  // Port() is read after a successful Start: with port 0 requested, the real number is not known
  // earlier.
  PrintLine(fmt::format("cmnd-sim listening on https://{}:{}", URLHost(listen.host), sim.Port()));
  PrintLine(fmt::format("ca-file {}", velmaro::sim::CMNDSimulator::TestCAFile()));
  return true;
}

// Same contract as StartCMND, without an observer: the start lines go out only once the simulator
// listens, and false means that the error is already printed.
bool StartMews(velmaro::sim::MewsSimulator& sim, const HostPort& listen) {
  if (auto r = sim.Start(listen.host, listen.port); !r) {
    std::fprintf(stderr, "mews-sim: %s\n", r.error().message.c_str());
    return false;
  }
  PrintLine(fmt::format("mews-sim listening on https://{}:{}", URLHost(listen.host), sim.Port()));
  PrintLine(fmt::format("ca-file {}", velmaro::sim::MewsSimulator::TestCAFile()));
  return true;
}

// Sleeps that end early when the program is told to stop.
class Pacer {
 public:
  // False when stopped.
  bool Wait(std::chrono::milliseconds d) {
    // The predicate is checked before sleeping and after each wake-up. A Stop that came before
    // this call therefore ends it at once, and a spurious wake-up doesn't shorten the pause.
    // wait_for returns the predicate's value, hence the negation.
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
  }
  void Stop() {
    {
      // The flag changes under the mutex so that a waiter can't check it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Nothing sets this back to false, so after Stop each later Wait returns false at once.
  bool stopped_ = false;
};

}  // namespace

// Checks all flags before starting anything, then starts the simulators, waits for a stop signal
// and shuts down. Exit codes: 2 for bad usage, 1 when a simulator can't start, 0 after a signal.
int main(int argc, char** argv) {
  const std::map<std::string, std::string> defaults = {
      {"cmnd-listen", "127.0.0.1:0"},
      {"username", "admin"},
      {"password", "secret"},
      {"cert", ""},
      {"key", ""},
      {"mews-listen", ""},
      {"mews-client-token", "sim-client-token"},
      {"mews-access-token", "sim-access-token"},
      {"mews-hotel", "Hotel Velmaro"},
      {"mews-time-zone", "UTC"},
      {"mews-webhook-url", ""},
      {"mews-webhook-secret", ""},
      {"mews-demo", "off"},
      {"mews-demo-pace", "12"},
      {"mews-quirks", "off"},
  };
  auto flags = ParseFlags(argc, argv, defaults);
  std::optional<HostPort> cmndListen;
  std::optional<HostPort> mewsListen;
  bool demo = false;
  bool quirks = false;
  int pace = 0;
  // Stays false when the flags didn't parse; the checks below set it.
  bool mewsOK = false;
  if (flags) {
    cmndListen = ParseHostPort((*flags)["cmnd-listen"]);
    const std::string& demoFlag = (*flags)["mews-demo"];
    demo = demoFlag == "on" || demoFlag == "1" || demoFlag == "true";
    const std::string& quirksFlag = (*flags)["mews-quirks"];
    quirks = quirksFlag == "on" || quirksFlag == "1" || quirksFlag == "true";
    // A switch accepts six spellings. Anything else, such as "yes", leads to the usage text
    // instead of silently counting as off.
    const bool quirksOK = quirks || quirksFlag == "off" || quirksFlag == "0" || quirksFlag == "false";
    const std::string& paceText = (*flags)["mews-demo-pace"];
    auto [end, ec] = std::from_chars(paceText.data(), paceText.data() + paceText.size(), pace);
    // Comparing end with the end of the text refuses trailing characters: "12s" parses 12 but
    // stops at the 's'. An empty text fails through ec.
    const bool paceOK = ec == std::errc() && end == paceText.data() + paceText.size() && pace >= 0 && pace <= 3600;
    std::string listen = (*flags)["mews-listen"];
    // The demo alone is enough to start the Mews simulator, on loopback with a picked port.
    if (listen.empty() && demo) listen = "127.0.0.1:0";
    // nullopt can mean "not wanted" or "not parseable". The check below tells them apart through
    // listen.empty(), so a bad address is an error and a missing one is not.
    mewsListen = listen.empty() ? std::nullopt : ParseHostPort(listen);
    mewsOK = paceOK && quirksOK && (demoFlag == "off" || demoFlag == "0" || demoFlag == "false" || demo) &&
             (listen.empty() || mewsListen);
  }
  if (!flags || !cmndListen || !mewsOK) {
    // The Mews simulator runs only with --mews-listen or --mews-demo. For the
    // demo, point the connector at it (mews_platform_address = the printed
    // https address, mews_ca_file = the printed ca-file, the two tokens
    // below) and give it the connector's webhook address:
    //   velmaro-sim --mews-demo on --mews-listen 127.0.0.1:5443
    //     --mews-webhook-url http://127.0.0.1:5001/webhook/mews --mews-webhook-secret <secret>
    std::fprintf(stderr,
                 "usage: velmaro-sim [--cmnd-listen host:port] [--username name] [--password text]\n"
                 "                   [--cert server.pem] [--key server.key]\n"
                 "                   [--mews-listen host:port] [--mews-client-token t] [--mews-access-token t]\n"
                 "                   [--mews-hotel name] [--mews-time-zone iana-name]\n"
                 "                   [--mews-webhook-url url] [--mews-webhook-secret s]\n"
                 "                   [--mews-demo on|off] [--mews-demo-pace seconds] [--mews-quirks on|off]\n"
                 "  The Mews simulator starts with --mews-listen or --mews-demo; the demo checks four\n"
                 "  guests in, changes a language, moves a room and checks a guest out, one step per pace.\n"
                 "  --mews-quirks on makes it send webhooks as production Mews may: each message again\n"
                 "  5 s later, with unrelated and repeated events, ServiceOrderUpdated for customer edits.\n");
    return 2;
  }

  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  velmaro::sim::CMNDSimulator::Options options;
  options.username = (*flags)["username"];
  options.password = (*flags)["password"];
  options.certFile = (*flags)["cert"];
  options.keyFile = (*flags)["key"];
  velmaro::sim::CMNDSimulator cmnd(options);
  if (!StartCMND(cmnd, *cmndListen)) return 1;

  velmaro::sim::MewsSimulator::Options mewsOptions;
  mewsOptions.clientToken = (*flags)["mews-client-token"];
  mewsOptions.accessToken = (*flags)["mews-access-token"];
  mewsOptions.hotelName = (*flags)["mews-hotel"];
  // Both simulators present the same certificate and key when --cert and --key are given.
  mewsOptions.certFile = (*flags)["cert"];
  mewsOptions.keyFile = (*flags)["key"];
  mewsOptions.webhookURL = (*flags)["mews-webhook-url"];
  mewsOptions.webhookSecret = (*flags)["mews-webhook-secret"];
  velmaro::sim::MewsSimulator mews(mewsOptions);
  mews.SetTimeZone((*flags)["mews-time-zone"]);
  if (quirks) {
    mews.SetWebhookResend(std::chrono::seconds(5));
    mews.SetExtraEvents(true);
    mews.SetServiceOrderUpdatedOnCustomerEdit(true);
  }
  Pacer pacer;
  // Declared after mews and pacer, which the demo uses by reference. It isn't joinable until
  // assigned, so the early return when StartMews fails destroys no running thread.
  std::thread demoThread;
  if (mewsListen) {
    if (!StartMews(mews, *mewsListen)) return 1;
    if (demo) {
      demoThread = std::thread([&] {
        velmaro::sim::RunMewsDemo(mews, std::chrono::seconds(pace),
                                  [&pacer](std::chrono::milliseconds d) { return pacer.Wait(d); });
      });
    }
  }

  int signal = 0;
  // The signals are blocked, so one that arrived during start-up is still pending and is taken
  // here at once.
  sigwait(&stopSignals, &signal);
  // The order matters. Stopping the pacer ends the demo's current pause, which could otherwise
  // hold up the join for as long as an hour (pace 3600). The simulators stop after the join, so no
  // demo step runs against a stopped one.
  pacer.Stop();
  if (demoThread.joinable()) demoThread.join();
  mews.Stop();
  cmnd.Stop();
  return 0;
}
