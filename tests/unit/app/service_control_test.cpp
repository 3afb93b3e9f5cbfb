#include "app/service_control.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::app {
namespace {

constexpr ServiceStatus kStartPending{ServiceState::StartPending, 0};
constexpr ServiceStatus kRunning{ServiceState::Running, kAcceptStop | kAcceptShutdown};
constexpr ServiceStatus kStopPending{ServiceState::StopPending, 0};

struct Outcome {
  ExecuteResult result;
  std::vector<ServiceStatus> reports;
};

// Feeds `controls` to a handler (closing the stream after them when `close`)
// and collects what it reported.
Outcome execute(const std::vector<ChangeRequest>& controls, bool close) {
  ControlQueue queue;
  for (const auto& c : controls) queue.Push(c);
  if (close) queue.Close();
  Outcome run;
  run.result = hotelService{}.Execute({}, queue, [&](const ServiceStatus& s) { run.reports.push_back(s); });
  return run;
}

TEST(HotelServiceTest, ReportsAndStops) {
  const ServiceStatus asked{ServiceState::Running, 5};
  struct Case {
    const char* name;
    std::vector<ChangeRequest> controls;
    bool close;
    std::vector<ServiceStatus> reports;
  } const kCases[] = {
      {"stop", {{kControlStop, kRunning}}, false, {kStartPending, kRunning, kStopPending}},
      {"shutdown", {{kControlShutdown, kRunning}}, false, {kStartPending, kRunning, kStopPending}},
      {"interrogate repeats the status it came with, then stop",
       {{kControlInterrogate, asked}, {kControlInterrogate, kStartPending}, {kControlStop, kRunning}},
       false,
       {kStartPending, kRunning, asked, kStartPending, kStopPending}},
      {"other controls are ignored",
       {{2, kRunning}, {3, kRunning}, {15, kRunning}, {kControlShutdown, kRunning}},
       false,
       {kStartPending, kRunning, kStopPending}},
      {"nothing after stop is read",
       {{kControlStop, kRunning}, {kControlInterrogate, asked}},
       false,
       {kStartPending, kRunning, kStopPending}},
      {"stream ends", {{kControlInterrogate, asked}}, true, {kStartPending, kRunning, asked}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome run = execute(c.controls, c.close);
    EXPECT_FALSE(run.result.serviceSpecificExitCode);
    EXPECT_EQ(run.result.exitCode, 0u);
    EXPECT_EQ(run.reports, c.reports);
  }
}

TEST(HotelServiceTest, WaitsForAControlFromAnotherThread) {
  ControlQueue queue;
  std::promise<void> running;
  auto done = std::async(std::launch::async, [&] {
    return hotelService{}.Execute({}, queue, [&](const ServiceStatus& s) {
      if (s.state == ServiceState::Running) running.set_value();
    });
  });
  running.get_future().wait();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.Push({kControlStop, kRunning});
  auto result = done.get();
  EXPECT_FALSE(result.serviceSpecificExitCode);
  EXPECT_EQ(result.exitCode, 0u);
}

TEST(ServiceCommandLineTest, QuotesByWindowsRules) {
  struct Case {
    const char* in;
    const char* want;
  } const kCases[] = {
      {R"(C:\velmaro\velmaro.exe)", R"(C:\velmaro\velmaro.exe)"},
      {"", R"("")"},
      {R"(C:\Program Files\Velmaro\velmaro.exe)", R"("C:\Program Files\Velmaro\velmaro.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(dir with space\)", R"("dir with space\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteWindowsArg(c.in), c.want);
  }

  EXPECT_EQ(ServiceCommandLine(R"(C:\Velmaro\velmaro.exe)"),
            R"(C:\Velmaro\velmaro.exe --config C:\Velmaro\config.json)");
  EXPECT_EQ(ServiceCommandLine(R"(C:\Program Files\Velmaro\velmaro.exe)"),
            R"("C:\Program Files\Velmaro\velmaro.exe" --config "C:\Program Files\Velmaro\config.json")");
}

}  // namespace
}  // namespace velmaro::app
