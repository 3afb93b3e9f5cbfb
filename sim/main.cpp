// velmaro-sim: runs the outside platforms' simulators on loopback for demos.
// Each simulator has its own flags and start function; they share the
// signal handling and the "<name> listening on <url>" start lines.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmnd_sim.h"
#include "common/log.h"

#include <fmt/format.h>

namespace {

using velmaro::common::PrintLine;

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

std::optional<HostPort> ParseHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

std::string URLHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Flags as "--name value" or "--name=value"; unknown names are an error.
std::optional<std::map<std::string, std::string>> ParseFlags(int argc, char** argv,
                                                             const std::map<std::string, std::string>& defaults) {
  auto flags = defaults;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) return std::nullopt;
    arg.remove_prefix(2);
    std::string name;
    std::string value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else {
      name = std::string(arg);
      if (i + 1 >= argc) return std::nullopt;
      value = argv[++i];
    }
    if (!flags.contains(name)) return std::nullopt;
    flags[name] = value;
  }
  return flags;
}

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
  PrintLine(fmt::format("cmnd-sim listening on https://{}:{}", URLHost(listen.host), sim.Port()));
  PrintLine(fmt::format("ca-file {}", velmaro::sim::CMNDSimulator::TestCAFile()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::string> defaults = {
      {"cmnd-listen", "127.0.0.1:0"}, {"username", "admin"}, {"password", "secret"}, {"cert", ""}, {"key", ""},
  };
  auto flags = ParseFlags(argc, argv, defaults);
  std::optional<HostPort> cmndListen;
  if (flags) cmndListen = ParseHostPort((*flags)["cmnd-listen"]);
  if (!flags || !cmndListen) {
    std::fprintf(stderr,
                 "usage: velmaro-sim [--cmnd-listen host:port] [--username name] [--password text]\n"
                 "                   [--cert server.pem] [--key server.key]\n");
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

  int signal = 0;
  sigwait(&stopSignals, &signal);
  cmnd.Stop();
  return 0;
}
