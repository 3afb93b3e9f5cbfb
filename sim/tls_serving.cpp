/*
 * Binds a TLS server and serves it on a background thread. Start and Resume both go through
 * listen, which replaces whatever server was there; Stop, Pause and the destructor all end in
 * stopListening. The destructor takes the mutex itself, so no Lock may still be held then.
 */
#include "tls_serving.h"

#include <utility>

#include "common/log.h"

#include <fmt/format.h>

namespace velmaro::sim {

std::string JoinHostPort(const std::string& host, uint16_t port) {
  // A colon marks an IPv6 literal: "::1" with 5001 gives "[::1]:5001".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string FixturePath(std::string_view name) { return std::string(VELMARO_FIXTURES_DIR) + "/" + std::string(name); }

SimServing::SimServing(std::string name, common::Handler handler, std::function<void(bool listening)> onListening)
    : name_(std::move(name)), handler_(std::move(handler)), onListening_(std::move(onListening)) {}

SimServing::~SimServing() {
  std::lock_guard lock(mu_);
  stopListening();
}

common::Result<void> SimServing::Start(const Lock&, const std::string& host, uint16_t port,
                                       const common::TLSFiles& tls) {
  if (started_) return common::Fail(name_ + ": already started");
  host_ = host;
  auto r = listen(port, tls);
  // A failed listen leaves this false, so Start can be tried again.
  started_ = r.has_value();
  return r;
}

void SimServing::Stop(const Lock& held) {
  started_ = false;
  Pause(held);
}

void SimServing::Pause(const Lock&) {
  if (onListening_) onListening_(false);
  stopListening();
}

// port_ holds the port actually bound, so a Start with port 0 resumes on the same one.
common::Result<void> SimServing::Resume(const Lock&, const common::TLSFiles& tls) { return listen(port_, tls); }

common::Result<void> SimServing::ReloadTLS(const Lock&, const common::TLSFiles& tls) {
  if (!server_) return common::Fail("not serving");
  return server_->ReloadTLS(tls);
}

common::Result<void> SimServing::listen(uint16_t port, const common::TLSFiles& tls) {
  if (onListening_) onListening_(true);
  stopListening();
  auto s = std::make_unique<common::HttpServer>(handler_, common::ServerLimits{}, tls);
  // On failure server_ stays null and port_ keeps its earlier value.
  if (auto r = s->Listen(JoinHostPort(host_, port)); !r) return r;
  port_ = s->Port();
  server_ = std::move(s);
  thread_ = std::thread([srv = server_.get(), name = name_] {
    if (auto r = srv->Serve(); !r) common::Logf("{}: {}", name, r.error().message);
  });
  return {};
}

void SimServing::stopListening() {
  // Stop must precede join so Serve can return; reset comes last because the thread uses a raw
  // pointer to the server.
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace velmaro::sim
