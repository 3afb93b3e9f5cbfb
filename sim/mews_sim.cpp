// The Mews simulator's life: construction, serving, the switches between
// the forms Mews has written its records in, and the record of requests.
#include <cctype>
#include <utility>

#include "common/random.h"
#include "mews_sim_impl.h"

#include <fmt/format.h>

#ifndef VELMARO_FIXTURES_DIR
#error "VELMARO_FIXTURES_DIR must name the folder with the test TLS material"
#endif

namespace velmaro::sim {
namespace mews {

// A UUID-shaped identifier, as Mews uses.
std::string NewID() {
  // The 32 digits are cut 8-4-4-4-12. When RandomHex gives nothing, zeros keep the length the
  // substr calls rely on.
  auto hex = common::RandomHex(16);
  std::string h = hex ? *hex : std::string(32, '0');
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

// An access token as Mews issues them: 32 and 31 upper-case hex digits joined
// by a dash, the first 32 being the integration's Id without its dashes.
std::string NewAccessToken(const std::string& integrationId) {
  std::string first;
  for (char c : integrationId) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    if (c != '-') first += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto hex = common::RandomHex(16);
  // RandomHex works in whole bytes, so one digit of the 32 is cut off to get 31.
  std::string second = hex ? hex->substr(0, 31) : std::string(31, '0');
  for (char& c : second) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return first + "-" + second;
}

// Mews's error answer: "Details" only on its development environment, so
// null here; the "Request-Id" header repeats "RequestId".
Response MewsError(int status, std::string message) {
  // Made once and used in both body and header; handle() keeps a header that is already set.
  const std::string requestId = NewID();
  Response r =
      Response::JSON(status, Json{{"Message", std::move(message)}, {"RequestId", requestId}, {"Details", nullptr}});
  r.SetHeader("Request-Id", requestId);
  return r;
}

// The two overloads differ on empty text: a plain string turns into null, while an optional that
// holds an empty string stays "".
Json Nullable(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }
Json Nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace mews

using namespace mews;

// Slow answers wait until a stop.
void MewsSimulator::Impl::onListening(bool listening) {
  {
    // The flag changes under `mu` because the wait in faultAnswer tests it under `mu`; without the
    // lock the notification could fall between that test and the wait, and the answer would sit
    // out its full delay. Listening again clears the flag, so Slow faults wait once more.
    std::lock_guard lock(mu);
    interrupt = !listening;
  }
  if (!listening) wake.notify_all();
}

MewsSimulator::MewsSimulator() : MewsSimulator(Options{}) {}

MewsSimulator::MewsSimulator(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.certFile.empty()) options.certFile = FixturePath("server.pem");
  if (options.keyFile.empty()) options.keyFile = FixturePath("server.key");
  // Either way the Impl and the options end up with the same Id, so records and GetOptions()
  // agree.
  if (options.enterpriseId.empty()) {
    options.enterpriseId = impl_->enterpriseId;
  } else {
    impl_->enterpriseId = options.enterpriseId;
  }
  impl_->options = std::move(options);
}

// Serving and re-sending must end before impl_, which they use, is destroyed.
MewsSimulator::~MewsSimulator() { Stop(); }

common::Result<void> MewsSimulator::Start(const std::string& host, uint16_t port) {
  // The hold is taken before `mu`, as in SetWebhookResend; keep that order.
  const auto held = impl_->serving.Hold();
  auto r = impl_->serving.Start(held, host, port, common::TLSFiles{impl_->options.certFile, impl_->options.keyFile});
  bool resend = false;
  {
    std::lock_guard data(impl_->mu);
    resend = impl_->resendDelay.has_value();
  }
  // A delay set before Start takes effect here, provided the server came up.
  if (r && resend) impl_->startResenderLocked();
  return r;
}

void MewsSimulator::Stop() {
  const auto held = impl_->serving.Hold();
  impl_->serving.Stop(held);
  impl_->stopResenderLocked();
}

uint16_t MewsSimulator::Port() const { return impl_->serving.Port(); }

std::string MewsSimulator::PlatformAddress() const {
  // The port comes from the server, not from Start's argument, which may be 0 for any free port.
  return "https://" + JoinHostPort(impl_->serving.Host(), impl_->serving.Port());
}

// A reference into the simulator: it ends with the simulator, and its certificate paths change
// with UseCertificate.
const MewsSimulator::Options& MewsSimulator::GetOptions() const { return impl_->options; }

std::string MewsSimulator::TestCAFile() { return FixturePath("ca.pem"); }

common::Result<void> MewsSimulator::UseCertificate(const std::string& certFile, const std::string& keyFile) {
  const auto held = impl_->serving.Hold();
  // Saved on the first call alone, so later calls cannot overwrite the originals: starting with A,
  // then using B, then C, an empty name leads back to A. The certificate and key fall back
  // separately.
  if (impl_->startCert.empty()) {
    impl_->startCert = impl_->options.certFile;
    impl_->startKey = impl_->options.keyFile;
  }
  impl_->options.certFile = certFile.empty() ? impl_->startCert : certFile;
  impl_->options.keyFile = keyFile.empty() ? impl_->startKey : keyFile;
  // While nothing is listening the paths are just kept, and the next Start reads them.
  if (!impl_->serving.Listening(held)) return {};
  return impl_->serving.ReloadTLS(held, common::TLSFiles{impl_->options.certFile, impl_->options.keyFile});
}

void MewsSimulator::SetCategoryExtents(bool served) {
  std::lock_guard lock(impl_->mu);
  impl_->categoryExtents = served;
}

void MewsSimulator::SetDeprecatedTimeFields(bool served) {
  std::lock_guard lock(impl_->mu);
  impl_->deprecatedTimes = served;
}

void MewsSimulator::SetResourceTypeField(bool served) {
  std::lock_guard lock(impl_->mu);
  impl_->resourceTypeField = served;
}

void MewsSimulator::SetNewestFirst(bool on) {
  std::lock_guard lock(impl_->mu);
  // A cursor keeps no direction, so a switch between pages turns the walk round: after a, b the
  // cursor b now leads to a, not c.
  impl_->newestFirst = on;
}

void MewsSimulator::SetEchoTokenInErrors(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->echoTokenInErrors = on;
}

void MewsSimulator::SetTimeZone(std::string zone) {
  std::lock_guard lock(impl_->mu);
  // The name is not checked; configuration/get passes it on as given.
  impl_->timeZone = std::move(zone);
}

std::vector<MewsSimulator::RecordedRequest> MewsSimulator::Requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy made under the lock, so the caller can go through it while further requests are being
  // recorded.
  return impl_->requests;
}

std::vector<MewsSimulator::RecordedRequest> MewsSimulator::Requests(const std::string& operation) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.operation == operation) out.push_back(r);
  }
  return out;
}

void MewsSimulator::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  // This empties the record alone; the rate limit and the faults keep their own counts.
  impl_->requests.clear();
}
}  // namespace velmaro::sim
