#include "common/trust_file.h"

#include <climits>
#include <memory>

#include "common/files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velmaro::common {

Result<void> CheckTrustFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  bool found = false;
  if (text->size() <= INT_MAX) {
    // The reader the trust store loads the file with, so "found" here means
    // the store gets it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                  BIO_free);
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      if (sk_X509_INFO_value(infos, i)->x509 != nullptr) found = true;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // What went wrong stays out of the thread's queue, where the next TLS
    // error report would pick it up.
    ERR_clear_error();
  }
  if (!found) return Fail(path + " holds no certificate", ErrorKind::InvalidInput);
  return {};
}

}  // namespace velmaro::common
