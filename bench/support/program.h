#pragma once

// What a bench measures: the services in the bench's own process (the
// default), or a velmaro program started by the command given after "--" on
// the bench's command line. With
//
//   bench_gateway_checkin 100 -- wine build-windows/velmaro.exe
//
// the bench measures the Windows build under Wine, and with
// `-- build/src/app/velmaro` the Linux program as a hotel runs it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/config.h"
#include "process_harness.h"

namespace velmaro::bench {

// The words after "--" on the command line (none without "--"); `argc` is cut
// to the words before it, so the bench reads its own arguments as before. A
// relative path to an existing file among them is made absolute, since the
// program runs in a directory of its own.
std::vector<std::string> CommandAfterDashes(int& argc, char** argv);

// A velmaro program serving the bench's configuration.
class Program {
 public:
  // Starts `command --config <file>` with `cfg`'s settings for CMND, the
  // check-in admin and the Mews connector, its three services on free
  // loopback ports, and waits until all three accept connections. Every
  // address stays on loopback: a Mews address or CMND address that is not
  // 127.0.0.1 ends the bench. Ends the bench with a message on failure.
  static std::unique_ptr<Program> Start(const std::vector<std::string>& command, const config::Config& cfg);

  // "http://127.0.0.1:<port>" of "cmnd_soap", "checkin_admin" or "mewsconn".
  std::string Base(std::string_view section) const;
  pid_t Pid() const { return process_->Pid(); }

 private:
  Program(std::unique_ptr<harness::VelmaroProcess> process, common::Json cfg)
      : process_(std::move(process)), cfg_(std::move(cfg)) {}

  std::unique_ptr<harness::VelmaroProcess> process_;
  common::Json cfg_;
};

}  // namespace velmaro::bench
