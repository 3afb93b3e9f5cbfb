// The Windows installer under Wine: velmaro-<version>-x64.msi, as
// scripts/build-windows makes it, installs velmaro.exe as the service
// "Velmaro" and starts it; a newer build replaces it and starts it again;
// removal takes the program and the service and leaves the hotel's
// config.json and data directory. One case for the whole life, in a Wine
// prefix of its own in a temporary folder, as every step costs Wine seconds.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service_control.h"
#include "common/http_client.h"
#include "common/json.h"
#include "process_harness.h"
#include "wine_support.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServiceKey = R"(HKLM\System\CurrentControlSet\Services\Velmaro)";
constexpr const char* kProductsKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)";

using wine_support::kWineStart;
using wine_support::Outcome;
using wine_support::Quoted;
using wine_support::ReadText;

// Runs a command to its end, for at most `limit`. The output goes through a
// file, not a pipe: the first Wine program of a session starts the service
// manager, which inherits its output and outlives it.
Outcome run(const std::vector<std::string>& args, std::chrono::seconds limit = 300s) {
  static const harness::TempDir scratch;
  const std::string output = scratch.File("output");
  std::string command = "timeout -k 5 " + std::to_string(limit.count());
  for (const auto& a : args) command += " " + Quoted(a);
  const int status = std::system((command + " >" + Quoted(output) + " 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(output)};
}

Outcome wine(std::vector<std::string> args) {
  args.insert(args.begin(), "wine");
  return run(args);
}

// msiexec with its errors shown: Wine's installer says why an action failed
// only on its debug channel.
Outcome msiexec(const std::string& operation, const fs::path& package) {
  // An absolute Unix path would read as a switch: Wine's drive Z: is the root.
  std::string windowsPath = "Z:" + package.string();
  for (char& c : windowsPath) c = c == '/' ? '\\' : c;
  return run({"env", "WINEDEBUG=-all,err+msi", "wine", "msiexec", operation, windowsPath, "/qn"});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return wine_support::WaitUntil(done, limit, 200ms);
}

// The value on a line of `reg query` that shows a REG_SZ ("    NAME    REG_SZ    VALUE").
std::string stringValue(const std::string& line) {
  const auto value = line.find_first_not_of(' ', line.find("REG_SZ") + 6);
  return value == std::string::npos ? "" : line.substr(value);
}

// A REG_SZ of one key; empty when absent.
std::string registryString(const std::string& key, const std::string& name) {
  for (const auto& line : lines(wine({"reg", "query", key, "/v", name}).output)) {
    if (line.find(" " + name + " ") != std::string::npos && line.find("REG_SZ") != std::string::npos) {
      return stringValue(line);
    }
  }
  return "";
}

// The versions of every installed product named Velmaro, from the keys
// Windows' "Apps and Features" lists.
std::vector<std::string> installedVersions() {
  std::vector<std::string> versions;
  bool velmaro = false;
  std::string version;
  auto endKey = [&] {
    if (velmaro) versions.push_back(version);
    velmaro = false;
    version.clear();
  };
  for (const auto& line : lines(wine({"reg", "query", kProductsKey, "/s"}).output)) {
    if (line.starts_with("HKEY_")) endKey();
    if (line.find("REG_SZ") == std::string::npos) continue;
    if (line.find(" DisplayName ") != std::string::npos) velmaro = stringValue(line) == "Velmaro";
    if (line.find(" DisplayVersion ") != std::string::npos) version = stringValue(line);
  }
  endKey();
  return versions;
}

// The Attributes of the package's component whose key file is config.json
// (msiinfo, from msitools, reads the table).
std::optional<int> configComponentAttributes(const fs::path& package) {
  for (const auto& line : lines(run({"msiinfo", "export", package.string(), "Component"}).output)) {
    std::vector<std::string> columns;
    std::istringstream row(line);
    for (std::string column; std::getline(row, column, '\t');) columns.push_back(column);
    // Component, ComponentId, Directory_, Attributes, Condition, KeyPath
    if (columns.size() == 6 && columns[5] == "config.json") return std::stoi(columns[3]);
  }
  return std::nullopt;
}

class MsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WINEPREFIX", prefix_.Path().c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    // No offer to download Mono or Gecko, which nothing here needs.
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    Outcome boot = run({"wine", "wineboot", "--init"});
    ASSERT_EQ(boot.status, 0) << boot.output;
    // wineboot returns while its session still winds down; a service
    // created while the service manager restarts is lost to it.
    run({"wineserver", "-w"});
    // Wine stops services with the last ordinary process of the session,
    // where Windows keeps them running: one waits on its input until the end.
    keepAlive_ = ::popen("wine cmd >/dev/null 2>&1", "w");
    ASSERT_NE(keepAlive_, nullptr);
    ASSERT_NE(wine({"reg", "query", kServiceKey}).status, 0) << "a Velmaro service before the installation";
  }

  void TearDown() override {
    run({"wineserver", "-k"});
    run({"wineserver", "-w"});
    if (keepAlive_ != nullptr) ::pclose(keepAlive_);
  }

  fs::path Root() const { return prefix_.Path(); }

  // Whether a velmaro.exe runs in this test's prefix (other Wine tests may
  // run beside this one, each in a prefix of its own).
  bool velmaroRunning() const {
    const std::string prefix = "WINEPREFIX=" + Root().string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string command = ReadText(entry.path() / "cmdline");
      if (command.find("velmaro.exe") == std::string::npos) continue;
      std::string environment = ReadText(entry.path() / "environ");
      std::replace(environment.begin(), environment.end(), '\0', '\n');
      if (("\n" + environment + "\n").find("\n" + prefix + "\n") != std::string::npos) return true;
    }
    return false;
  }

  int get(int port, const std::string& path) {
    auto reply = client_.Get("http://127.0.0.1:" + std::to_string(port) + path);
    return reply ? static_cast<int>(reply->status) : 0;
  }

 private:
  harness::TempDir prefix_;
  FILE* keepAlive_ = nullptr;
  common::HttpClient client_{common::ClientOptions{.timeout = 60s, .caFile = ""}};
};

TEST_F(MsiTest, InstallsServesUpgradesAndUninstallsKeepingConfigAndData) {
  const fs::path package = VELMARO_MSI;
  ASSERT_TRUE(fs::exists(package)) << package << " is missing: scripts/build-windows builds it";
  // The newer build: the same program under the next version number.
  harness::TempDir packages;
  Outcome made = run({"env", std::string("VELMARO_MSI_VERSION=") + VELMARO_NEWER_MSI_VERSION, VELMARO_PACKAGE_MSI,
                      VELMARO_WINDOWS_EXE, packages.Path()});
  ASSERT_EQ(made.status, 0) << made.output;
  const fs::path newer = fs::path(packages.Path()) / ("velmaro-" VELMARO_NEWER_MSI_VERSION "-x64.msi");
  ASSERT_TRUE(fs::exists(newer)) << made.output;
  // A package that would put the example (real Mews and CMND addresses) over
  // this test's config.json is never installed: the service would start on it.
  for (const auto& p : {package, newer}) {
    SCOPED_TRACE(p);
    const auto attributes = configComponentAttributes(p);
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(*attributes & 0x80, 0x80) << "config.json is not NeverOverwrite";
    EXPECT_EQ(*attributes & 0x10, 0x10) << "config.json is not Permanent";
  }
  ASSERT_FALSE(HasFailure());

  // The hotel's configuration is in place first, every peer on loopback.
  const fs::path folder = Root() / "drive_c/Program Files/Velmaro";
  fs::create_directories(folder);
  const common::Json cfg = harness::LoopbackConfig("data");
  std::ofstream(folder / "config.json") << cfg.dump(2);
  const std::string config = ReadText(folder / "config.json");
  const int port = harness::ListenPort(cfg, "checkin_admin");
  const fs::path log = folder / "data/velmaro.log";
  auto starts = [&] { return occurrences(ReadText(log), "Starting all services"); };

  Outcome install = msiexec("/i", package);
  ASSERT_EQ(install.status, 0) << install.output;
  ASSERT_TRUE(harness::WaitForPort(port, kWineStart)) << ReadText(log);
  EXPECT_EQ(get(port, "/health"), 200);
  EXPECT_TRUE(velmaroRunning());
  EXPECT_EQ(installedVersions(), std::vector<std::string>{VELMARO_VERSION});
  // The command line velmaro.exe -install registers. Wine's installer writes
  // the program's path without the quotes that Windows Installer puts around it.
  const std::string exe = R"(C:\Program Files\Velmaro\velmaro.exe)";
  const std::string own = app::ServiceCommandLine(exe);
  const std::string image = registryString(kServiceKey, "ImagePath");
  EXPECT_TRUE(image == own || image == exe + own.substr(own.find(" --config"))) << image << "\n" << own;
  const std::string readme = ReadText(folder / "README.txt");
  EXPECT_GT(occurrences(readme, "\n"), 0u);
  EXPECT_EQ(occurrences(readme, "\r\n"), occurrences(readme, "\n")) << "README.txt without Windows line ends";
  EXPECT_TRUE(fs::exists(folder / "config.example.json"));
  EXPECT_EQ(ReadText(folder / "config.json"), config);
  // What the services keep stands for the guest data.
  ASSERT_TRUE(fs::is_directory(folder / "data"));
  std::ofstream(folder / "data/guests.json") << "{}";

  Outcome upgrade = msiexec("/i", newer);
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  // The older product is gone, not installed beside the newer one, and the
  // service was stopped and started again by the installation.
  EXPECT_EQ(installedVersions(), std::vector<std::string>{VELMARO_NEWER_MSI_VERSION});
  ASSERT_TRUE(waitUntil([&] { return starts() == 2; }, kWineStart)) << ReadText(log);
  ASSERT_TRUE(harness::WaitForPort(port, kWineStart)) << ReadText(log);
  EXPECT_EQ(get(port, "/health"), 200);
  EXPECT_EQ(ReadText(folder / "config.json"), config);
  EXPECT_TRUE(fs::exists(folder / "data/guests.json"));

  // Windows Installer waits for the service's process to end before it
  // removes the program (or removes it at the next restart); Wine's removes
  // the files as soon as the service reports stopped, and a program still
  // ending is left behind. So the service is stopped first, as an
  // administrator may, and the removal is checked once its process is gone.
  Outcome stop = wine({"net", "stop", "Velmaro"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  ASSERT_TRUE(waitUntil([&] { return !velmaroRunning(); }, 30s)) << "velmaro.exe still runs after its stop";
  Outcome uninstall = msiexec("/x", newer);
  ASSERT_EQ(uninstall.status, 0) << uninstall.output;
  EXPECT_NE(wine({"reg", "query", kServiceKey}).status, 0) << "the service is still registered";
  EXPECT_TRUE(waitUntil([&] { return !harness::WaitForPort(port, 0ms); }, 30s)) << "still serving after removal";
  EXPECT_TRUE(installedVersions().empty());
  for (const char* name : {"velmaro.exe", "README.txt", "config.example.json"}) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
  }
  EXPECT_EQ(ReadText(folder / "config.json"), config);
  EXPECT_TRUE(fs::exists(folder / "data/guests.json"));
  EXPECT_EQ(starts(), 2u) << "the log in the data directory is gone or was restarted";
}

}  // namespace
}  // namespace velmaro
