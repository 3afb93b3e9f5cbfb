#include "tls_serving.h"

#include <utility>

#include "common/log.h"

#include <fmt/format.h>

namespace velmaro::sim {

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string FixturePath(std::string_view name) { return std::string(VELMARO_FIXTURES_DIR) + "/" + std::string(name); }

common::Result<void> TLSServing::Start(common::Handler handler, const common::TLSFiles& tls, const std::string& host,
                                       uint16_t port, std::string name) {
  Stop();
  auto s = std::make_unique<common::HttpServer>(std::move(handler), common::ServerLimits{}, tls);
  if (auto r = s->Listen(JoinHostPort(host, port)); !r) return r;
  port_ = s->Port();
  server_ = std::move(s);
  thread_ = std::thread([srv = server_.get(), name = std::move(name)] {
    if (auto r = srv->Serve(); !r) common::Logf("{}: {}", name, r.error().message);
  });
  return {};
}

void TLSServing::Stop() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

common::Result<void> TLSServing::ReloadTLS(const common::TLSFiles& tls) {
  if (!server_) return common::Fail("not serving");
  return server_->ReloadTLS(tls);
}

}  // namespace velmaro::sim
