// What the CAS ticket exchange and every CMND call read from the server's
// answers: the ticket-granting address in a body, a call's outcome, a
// check-out probe's verdict. The first byte picks the HTTP status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmndsoap/replies.h"
#include "common/text.h"

using namespace velmaro::cmndsoap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatuses[] = {200, 201, 204, 299, 300, 400, 401, 404, 500, 503, 0, -1};
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string location = velmaro::common::TrimSpace(TGTLocationInBody(body));
  if (location.find('\n') != std::string::npos) std::abort();

  const CMNDResult result = ResultFromReply(status, std::string(body));
  if (result.Success && (status < 200 || status > 299)) std::abort();
  if (result.Response != body) std::abort();

  const Probe probe = ClassifyProbe(body, "no answer");
  if (probe.outcome == ProbeOutcome::Failed && probe.error.empty()) std::abort();
  return 0;
}
