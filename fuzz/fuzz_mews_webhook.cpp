// The Mews webhook handler whole: token check, size limit, JSON reading,
// the masked log line, the enterprise filter and the reservation ids it
// queues (a queue whose work does nothing).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mewsconn/services.h"
#include "mewsconn/webhook.h"

using namespace velmaro::mewsconn;

namespace {

Services& services() {
  static Services* s = [] {
    auto* made = new Services;
    made->cfg.Mewsconn.MewsWebhookSecret = "hook-secret";
    {
      velmaro::common::Locked lock(made->enterpriseMu);
      made->enterprise.ID = "8a5ec9d7-0000-4000-8000-000000000001";
    }
    made->webhookQueue = std::make_unique<WebhookQueue>([](const std::vector<std::string>&) {});
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmaro::common::Request request;
  request.method = "POST";
  request.target = "/webhook/mews?Token=hook-secret";
  request.path = "/webhook/mews";
  request.rawQuery = "Token=hook-secret";
  request.body.assign(reinterpret_cast<const char*>(data), size);
  auto response = handleMewsWebhook(request, WebhookIntake::Of(services()));
  if (response.status != 200 && response.status != 400 && response.status != 413) __builtin_trap();
  return 0;
}
