#include "common/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.h"

#ifdef _WIN32
// In this order, and before OpenSSL's headers, which undo the names
// wincrypt.h takes from them: winsock2.h before windows.h, as curl.h needs,
// and windows.h before wincrypt.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#endif
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmaro::common {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

#ifdef _WIN32
// True for an authority that Windows trusts for server authentication: one
// without usage limits, or one whose limits name it.
bool trustedForServers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return false;
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

// Windows keeps its trusted authorities in its own store, not in files. The
// current ones trusted for servers are copied into `certs` once. (curl's own
// import would walk Windows' store again for every new connection, which
// costs more than the handshake.)
void addWindowsRoots(std::vector<X509*>& certs) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(roots, cert)) != nullptr;) {
    const CERT_INFO* info = cert->pCertInfo;
    if (CompareFileTime(&info->NotBefore, &now) > 0 || CompareFileTime(&now, &info->NotAfter) > 0) continue;
    if (!trustedForServers(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) certs.push_back(x509);
  }
  CertCloseStore(roots, 0);
}
#endif

// The authorities of a PEM file (certificates, and any revocation lists with
// them), as X509_STORE_load_file would read them.
struct TrustMaterial {
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;
};

void readPEMFile(const char* path, TrustMaterial& into) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path, "r"), BIO_free);
  STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      into.certs.push_back(info->x509);
      info->x509 = nullptr;
    }
    if (info->crl != nullptr) {
      into.crls.push_back(info->crl);
      info->crl = nullptr;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
}

// OpenSSL works out a certificate's extensions (key identifiers, usages) on
// its first use in a verification, writing them into the certificate under a
// lock that its readers in other verifications do not all take. Worked out
// here, before any store holding the certificate is shared, verification
// only reads them.
void settle(const TrustMaterial& material) {
  for (X509* cert : material.certs) X509_check_purpose(cert, -1, 0);
  ERR_clear_error();
}

// The system's authorities, parsed once per process: the bundle curl would
// load by itself (and on Windows the system store's). Loading it costs ~20 ms
// of CPU, far more than a handshake, and most of a store's memory: every
// store below holds these same certificate objects.
const TrustMaterial& systemAuthorities() {
  static const TrustMaterial* material = [] {
    // Never freed, so the certificates stay reachable (and leak checkers
    // quiet) until the process ends.
    auto* m = new TrustMaterial;
    CURL* probe = curl_easy_init();
    char* bundle = nullptr;
    if (probe) curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    if (bundle && *bundle) readPEMFile(bundle, *m);
    if (probe) curl_easy_cleanup(probe);
#ifdef _WIN32
    addWindowsRoots(m->certs);
#endif
    settle(*m);
    return m;
  }();
  return *material;
}

// One store per extra CA file (the system's authorities and the file's),
// built whole on its first use and only read from then on: OpenSSL lets
// threads verify against one store at once as long as nothing in it changes.
// There is no lookup in a directory of hashed files (curl's CAPATH), which
// would add certificates to a store in the middle of other threads'
// verifications; the system's bundle holds the same authorities. The stores
// live as long as the process.
X509_STORE* sharedTrustStore(const std::string& caFile) {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, X509_STORE*>;
  std::lock_guard lock(mu);
  if (auto it = stores->find(caFile); it != stores->end()) return it->second;

  X509_STORE* store = X509_STORE_new();
  for (X509* cert : systemAuthorities().certs) X509_STORE_add_cert(store, cert);
  for (X509_CRL* crl : systemAuthorities().crls) X509_STORE_add_crl(store, crl);
  if (!caFile.empty()) {
    TrustMaterial own;
    readPEMFile(caFile.c_str(), own);
    settle(own);
    // The store takes its own references.
    for (X509* cert : own.certs) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    for (X509_CRL* crl : own.crls) {
      X509_STORE_add_crl(store, crl);
      X509_CRL_free(crl);
    }
  }
  ERR_clear_error();
  stores->emplace(caFile, store);
  return store;
}

// Called for each TLS connection, once its TCP connection stands: the trust
// material is parsed on first use, so a process that speaks only plain HTTP,
// or whose peers are not reachable yet, does not hold it.
CURLcode installTrustStore(CURL*, void* sslctx, void* userdata) {
  const auto* caFile = static_cast<const std::string*>(userdata);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), sharedTrustStore(*caFile));
  return CURLE_OK;
}

struct Exchange {
  HttpReply reply;
  bool headersDone = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->reply.body.append(data, size * n);
  return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the headers over.
    ex->reply.headers.clear();
    ex->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    ex->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->reply.headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// libcurl calls this at least once a second while an exchange runs; a
// non-zero answer ends the exchange.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;
}

TransportFailure classify(CURLcode code, bool headersArrived) {
  if (headersArrived) return TransportFailure::CutShort;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportFailure::BadRequest;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    default:
      return TransportFailure::Connect;
  }
}

ErrorKind errorKindOf(TransportFailure failure, CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return ErrorKind::TimeOut;
  switch (failure) {
    case TransportFailure::BadRequest:
      return ErrorKind::Internal;
    case TransportFailure::Timeout:
      return ErrorKind::TimeOut;
    case TransportFailure::Connect:
    case TransportFailure::CutShort:
      break;
  }
  return ErrorKind::PeerUnreachable;
}

}  // namespace

Result<HttpReply> SuccessfulReply(HttpResult result) {
  if (!result) return Fail(std::move(result.error().message), result.error().errorKind);
  if (result->status < 200 || result->status > 299) {
    return Fail("HTTP " + std::to_string(result->status), ErrorKind::PeerRefused);
  }
  return std::move(*result);
}

struct HttpClient::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<CURL*> idle;  // handles keep their connections between exchanges

  CURL* borrow() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void giveBack(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }

  HttpResult perform(const std::string& method, const std::string& url, std::string_view contentType,
                     std::string_view body, const Headers& extraHeaders) {
    if (options.cancel && options.cancel->load()) {
      return std::unexpected(TransportError{TransportFailure::Connect, "cancelled", 0, ErrorKind::PeerUnreachable});
    }
    CURL* h = borrow();
    if (!h) return std::unexpected(TransportError{TransportFailure::BadRequest, "curl_easy_init failed"});
    curl_easy_reset(h);  // clears options, keeps the connection cache

    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    if (!contentType.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + std::string(contentType)).c_str());
    for (const auto& [name, value] : extraHeaders) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The shared store replaces curl's own per-handshake loading of the bundle.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installTrustStore);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.caFile);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    if (options.cancel) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, options.cancel.get());
    }
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    giveBack(h);

    if (code != CURLE_OK) {
      std::string message = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
      bool headersArrived = status != 0 && ex.headersDone;
      const TransportFailure failure = classify(code, headersArrived);
      return std::unexpected(TransportError{failure, message, headersArrived ? status : 0, errorKindOf(failure, code)});
    }
    ex.reply.status = status;
    return std::move(ex.reply);
  }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

HttpResult HttpClient::Post(const std::string& url, std::string_view contentType, std::string_view body,
                            const Headers& extraHeaders) {
  return impl_->perform("POST", url, contentType, body, extraHeaders);
}

HttpResult HttpClient::Get(const std::string& url, const Headers& extraHeaders) {
  return impl_->perform("GET", url, "", "", extraHeaders);
}

}  // namespace velmaro::common
