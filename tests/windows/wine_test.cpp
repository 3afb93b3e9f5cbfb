// velmaro.exe, the Windows build, under Wine against the loopback simulators:
// the three services from a console, the whole road from a Mews webhook to
// CMND over verified TLS, and the life of the Windows service (install under a
// folder with a blank, start, serve, log, stop, uninstall). One Wine prefix
// serves the whole run; it lives in a temporary folder.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmnd_sim.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "mews_sim.h"
#include "process_harness.h"
#include "wine_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
using common::Json;
using sim::CMNDSimulator;
using sim::MewsSimulator;

using wine_support::kWineStart;
using wine_support::Outcome;
using wine_support::Quoted;
using wine_support::ReadText;
using wine_support::WaitUntil;

// Runs `wine <args...>` to its end, for at most `limit`.
Outcome wine(const std::vector<std::string>& args, std::chrono::seconds limit = 120s) {
  std::string command = "timeout -k 5 " + std::to_string(limit.count()) + " wine";
  for (const auto& a : args) command += " " + Quoted(a);
  command += " 2>&1";
  Outcome out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.output.append(buffer, n);
  int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The Wine prefix of the run: made before the first test, removed after the
// last one together with every Windows process that ran in it.
class WinePrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("WINEPREFIX", dir_.Path().c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    // No offer to download Mono or Gecko, which nothing here needs.
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    Outcome boot = wine({"wineboot", "--init"}, 300s);
    ASSERT_EQ(boot.status, 0) << boot.output;
    harness::UseCommand({"wine", VELMARO_WINDOWS_EXE});
  }
  void TearDown() override {
    std::system("wineserver -k >/dev/null 2>&1");
    std::system("wineserver -w >/dev/null 2>&1");
  }
  static std::filesystem::path Root() { return std::getenv("WINEPREFIX"); }

 private:
  harness::TempDir dir_;
};

class WineTest : public ::testing::Test {
 protected:
  common::HttpClient client_{common::ClientOptions{.timeout = 60s, .caFile = ""}};

  int get(int port, const std::string& path) {
    auto reply = client_.Get("http://127.0.0.1:" + std::to_string(port) + path);
    return reply ? static_cast<int>(reply->status) : 0;
  }
};

TEST_F(WineTest, ConsoleRunServesAllThreeServices) {
  harness::TempDir dir;
  Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
  auto proc = harness::VelmaroProcess::Start(cfg);
  ASSERT_TRUE(proc->WaitForStdout({"\u2014 Starting all services...", "[cmnd-soap] Starting on",
                                   "[checkin-admin] Starting on", "[mewsconn] Starting on"},
                                  kWineStart))
      << proc->Stdout() << proc->Stderr();
  for (const char* section : {"cmnd_soap", "checkin_admin", "mewsconn"}) {
    SCOPED_TRACE(section);
    int port = harness::ListenPort(cfg, section);
    ASSERT_TRUE(harness::WaitForPort(port, 30s));
    EXPECT_EQ(get(port, section == std::string("cmnd_soap") ? "/" : "/health"), 200);
  }
  // A second process on the same addresses must not share them.
  auto second = harness::VelmaroProcess::Start(cfg);
  EXPECT_EQ(second->WaitExit(kWineStart), 1) << second->Stderr();
}

// The test authority in Windows' own store of trusted root authorities, for
// as long as it lives. Wine keeps that store in its registry, one key per
// certificate named by its SHA-1 digest, holding the certificate as a
// serialized property (id 32, then 1, then the length, then the DER bytes).
class WindowsTrustedRoot {
 public:
  explicit WindowsTrustedRoot(const std::string& pemFile) {
    std::FILE* in = std::fopen(pemFile.c_str(), "r");
    X509* cert = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in != nullptr) std::fclose(in);
    if (cert == nullptr) throw std::runtime_error("cannot read " + pemFile);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    unsigned char digest[20];
    unsigned int digestLength = 0;
    X509_digest(cert, EVP_sha1(), digest, &digestLength);
    X509_free(cert);

    std::string blob;
    for (std::uint32_t word : {32u, 1u, static_cast<std::uint32_t>(length)}) {
      for (int i = 0; i < 4; ++i) blob += static_cast<char>((word >> (8 * i)) & 0xff);
    }
    blob.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    key_ = R"(HKLM\Software\Microsoft\SystemCertificates\Root\Certificates\)" + hex({digest, digestLength});
    Outcome added = wine({"reg", "add", key_, "/v", "Blob", "/t", "REG_BINARY", "/d", hex(blob), "/f"});
    if (added.status != 0) throw std::runtime_error("reg add: " + added.output);
  }
  ~WindowsTrustedRoot() { wine({"reg", "delete", key_, "/f"}); }
  WindowsTrustedRoot(const WindowsTrustedRoot&) = delete;
  WindowsTrustedRoot& operator=(const WindowsTrustedRoot&) = delete;

 private:
  static std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }
  static std::string hex(std::span<const unsigned char> bytes) {
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  std::string key_;
};

// The gateway's check-in goes to CMND only over a certificate that names the
// configured address and chains to an authority it trusts: one in the trust
// file, or one in Windows' own store.
TEST_F(WineTest, GatewayVerifiesTheCMNDCertificate) {
  struct Case {
    const char* name;
    bool trustTestCA;
    bool inWindowsStore;
    CMNDSimulator::Fault fault;
    bool delivered;
  };
  const Case kCases[] = {
      {"trusted authority, certificate for 127.0.0.1", true, false, CMNDSimulator::Fault::None, true},
      {"certificate for another host", true, false, CMNDSimulator::Fault::WrongHostCert, false},
      {"authority not trusted", false, false, CMNDSimulator::Fault::None, false},
      {"authority in Windows' root store, no trust file", false, true, CMNDSimulator::Fault::None, true},
      {"Windows' root store, certificate for another host", false, true, CMNDSimulator::Fault::WrongHostCert, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<WindowsTrustedRoot> root;
    if (c.inWindowsStore) root.emplace(CMNDSimulator::TestCAFile());
    CMNDSimulator cmnd;
    ASSERT_TRUE(cmnd.Start().has_value());
    cmnd.SetFault(c.fault);
    harness::TempDir dir;
    Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
    harness::UseCMND(cfg, cmnd.Port(), c.trustTestCA ? CMNDSimulator::TestCAFile() : "", "admin", "secret");
    int port = harness::ListenPort(cfg, "cmnd_soap");
    auto proc = harness::VelmaroProcess::Start(cfg);
    ASSERT_TRUE(proc->WaitForStdout({"[cmnd-soap] Starting on"}, kWineStart)) << proc->Stderr();
    ASSERT_TRUE(harness::WaitForPort(port, 30s));

    auto reply = client_.Post("http://127.0.0.1:" + std::to_string(port) + "/cmnd-api.php", "application/json",
                              Json{{"action", "checkin"}, {"room", "101"}, {"guest", "Anna"}}.dump());
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    Json answer = common::ParseJSON(reply->body).value_or(Json());
    EXPECT_EQ(answer.value("success", false), c.delivered) << reply->body;
    EXPECT_EQ(cmnd.IsOccupied("101"), c.delivered);
  }
}

TEST_F(WineTest, MewsWebhookTravelsToCMNDOverVerifiedTLS) {
  CMNDSimulator cmnd;
  MewsSimulator mews;
  ASSERT_TRUE(cmnd.Start().has_value());
  ASSERT_TRUE(mews.Start().has_value());
  harness::TempDir dir;
  Json cfg = harness::LoopbackConfig(dir.Path() + "/data");
  harness::UseCMND(cfg, cmnd.Port(), CMNDSimulator::TestCAFile(), "admin", "secret");
  cfg["checkin_admin"]["api_key"] = "admin-key";
  cfg["checkin_admin"]["fail_on_missing_mapping"] = false;
  cfg["checkin_admin"]["auto_create_mapping"] = true;
  harness::UseMews(cfg, {.platformAddress = mews.PlatformAddress(),
                         .caFile = MewsSimulator::TestCAFile(),
                         .clientToken = mews.GetOptions().clientToken,
                         .accessToken = mews.GetOptions().accessToken,
                         .webhookSecret = "webhook-secret",
                         .apiKey = "connector-key"});
  int port = harness::ListenPort(cfg, "mewsconn");
  mews.SetWebhookTarget("http://127.0.0.1:" + std::to_string(port) + "/webhook/mews", "webhook-secret");
  auto proc = harness::VelmaroProcess::Start(cfg);
  ASSERT_TRUE(proc->WaitForStdout({"[mewsconn] Starting on"}, kWineStart)) << proc->Stderr();
  for (const char* section : {"cmnd_soap", "checkin_admin", "mewsconn"}) {
    ASSERT_TRUE(harness::WaitForPort(harness::ListenPort(cfg, section), 30s));
  }

  const auto now = common::Now();
  std::string customer = mews.AddCustomer(
      {.id = "", .firstName = "Anna", .lastName = "Berg", .languageCode = "de-DE", .sex = "Female", .birthDate = {}});
  std::string reservation = mews.AddReservation({.id = "",
                                                 .state = "Confirmed",
                                                 .accountId = customer,
                                                 .assignedResourceId = mews.AddRoom("101"),
                                                 .scheduledStartUtc = common::UTCStamp(now - 24h),
                                                 .scheduledEndUtc = common::UTCStamp(now + 72h),
                                                 .updatedUtc = ""});
  auto hook = mews.CheckIn(reservation);
  ASSERT_TRUE(hook.has_value()) << hook.error().message;
  EXPECT_EQ(hook->status, 200);
  ASSERT_TRUE(WaitUntil([&] { return cmnd.IsOccupied("101"); }, 60s)) << proc->Stderr();
  const auto documents = cmnd.Documents();
  ASSERT_FALSE(documents.empty());
  EXPECT_EQ(documents.back().message, "HTNG_HotelCheckInNotifRQ");
  EXPECT_NE(documents.back().body.find("Berg"), std::string::npos) << documents.back().body;
}

// The operator's path: a folder under "Program Files", install, net start,
// the services answer and log to the data directory next to the program,
// net stop, uninstall.
TEST_F(WineTest, ServiceInstallsStartsServesStopsAndUninstalls) {
  const std::filesystem::path folder = WinePrefix::Root() / "drive_c/Program Files/Velmaro Hotel";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(VELMARO_WINDOWS_EXE, folder / "velmaro.exe",
                             std::filesystem::copy_options::overwrite_existing);
  // The default data_dir "data" is relative: under the service manager it
  // must land beside the program, not in the system folder.
  Json cfg = harness::LoopbackConfig("data");
  // Distinctive secrets, none of which may reach the service's log; Mews is
  // unreachable, so the connector logs failed calls made with its tokens.
  const std::vector<std::string> secrets = {"Cmnd-Pass-7f3e",   "Client-Token-9a1c", "Access-Token-4d2b",
                                            "Hook-Secret-8e5f", "Admin-Key-2c7a",    "Connector-Key-6b0d"};
  cfg["cmnd_soap"]["cmnd_password"] = secrets[0];
  harness::UseMews(cfg, {.platformAddress = "https://127.0.0.1:1",
                         .caFile = "",
                         .clientToken = secrets[1],
                         .accessToken = secrets[2],
                         .webhookSecret = secrets[3],
                         .apiKey = secrets[5]});
  cfg["checkin_admin"]["api_key"] = secrets[4];
  std::ofstream(folder / "config.json") << cfg.dump(2);
  const std::string exe = R"(C:\Program Files\Velmaro Hotel\velmaro.exe)";
  const std::string key = R"(HKLM\System\CurrentControlSet\Services\Velmaro)";
  const int port = harness::ListenPort(cfg, "checkin_admin");

  Outcome install = wine({exe, "-install"});
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_NE(install.output.find("Service installed successfully."), std::string::npos) << install.output;
  // Before the registration, config.json and the data directory (created
  // here) got an access list of their own: SYSTEM and Administrators only.
  for (const char* line : {R"(Protected C:\Program Files\Velmaro Hotel\data: only SYSTEM and Administrators)",
                           R"(Protected C:\Program Files\Velmaro Hotel\config.json: only SYSTEM and Administrators)"}) {
    EXPECT_NE(install.output.find(line), std::string::npos) << install.output;
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder / "data"));
  Outcome image = wine({"reg", "query", key, "/v", "ImagePath"});
  EXPECT_NE(image.output.find(R"("C:\Program Files\Velmaro Hotel\velmaro.exe" --config )"
                              R"("C:\Program Files\Velmaro Hotel\config.json")"),
            std::string::npos)
      << image.output;

  Outcome start = wine({"net", "start", "Velmaro"});
  ASSERT_EQ(start.status, 0) << start.output;
  ASSERT_TRUE(harness::WaitForPort(port, kWineStart));
  EXPECT_EQ(get(port, "/health"), 200);
  const auto log = folder / "data/velmaro.log";
  // Waits until the service's log holds every text.
  auto logShows = [&log](std::initializer_list<const char*> texts) {
    return WaitUntil(
        [&] {
          const std::string text = ReadText(log);
          return std::all_of(texts.begin(), texts.end(),
                             [&](const char* t) { return text.find(t) != std::string::npos; });
        },
        30s);
  };
  EXPECT_TRUE(logShows({"\u2014 Starting all services...", "[mewsconn] Starting on"})) << ReadText(log);
  EXPECT_FALSE(std::filesystem::exists(WinePrefix::Root() / "drive_c/windows/system32/data"));

  Outcome stop = wine({"net", "stop", "Velmaro"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_TRUE(WaitUntil([&] { return !harness::WaitForPort(port, 0ms); }, 30s)) << "still serving after net stop";
  // The orderly stop, not the end of the process under the services.
  EXPECT_TRUE(logShows({"Velmaro \u2014 service stop: stopping", "Velmaro \u2014 stopped"})) << ReadText(log);
  const std::string logText = ReadText(log);
  for (const auto& secret : secrets) EXPECT_EQ(logText.find(secret), std::string::npos) << secret << " in the log";

  Outcome uninstall = wine({exe, "-uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.output;
  EXPECT_NE(uninstall.output.find("Service uninstalled successfully."), std::string::npos) << uninstall.output;
  EXPECT_NE(wine({"reg", "query", key}).status, 0) << "the registration is still there";
}

}  // namespace
}  // namespace velmaro

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velmaro::WinePrefix);
  return RUN_ALL_TESTS();
}
