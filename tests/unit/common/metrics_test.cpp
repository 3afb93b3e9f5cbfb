/*
 * Most tests here fill a fresh Registry, render it to the Prometheus text format and read the
 * result back with the test parser, so writer and parser check each other. Exact text is compared
 * where spelling matters, such as escapes and number formats. The parser has its own tests with
 * broken and unusual texts, because the other checks rest on its strictness. The last tests
 * compare process figures with what the running test process can observe about itself.
 */
#include "common/metrics.h"

#include <fcntl.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_stats.h"
#include "support/prometheus_text.h"

namespace velmaro::common::metrics {
namespace {

namespace prom = testsupport::prometheus;

// Reports a parse error as a non-fatal failure and hands back an empty scrape, so the caller goes
// on and its lookups find nothing. ASSERT macros cannot be used here because they return from a
// void function.
prom::Scrape parsed(const Registry& r) {
  auto scrape = prom::Parse(r.Render());
  if (!scrape) ADD_FAILURE() << scrape.error();
  return scrape.value_or(prom::Scrape{});
}

TEST(Metrics, RendersEveryKindInTheTextFormat) {
  Registry r;
  auto& requests = r.AddCounter("velmaro_http_requests_total", "Requests answered.", {"route", "status"});
  // This counter gets no series, yet its HELP and TYPE lines must still appear on the page.
  r.AddCounter("velmaro_mews_calls_total", "Calls to Mews.", {"operation"});
  auto& depth = r.AddGauge("velmaro_queue_depth", "Webhooks waiting.");
  auto& latency = r.AddHistogram("velmaro_cmnd_exchange_seconds", "CMND exchange time.", {0.125, 0.5, 1}, {"action"});
  // Route /b is touched before /a but comes after it in the output: series are sorted by label
  // values, while families keep the order they were added in.
  requests.With({"/b", "200"}).Inc(2);
  requests.With({"/a", "500"}).Inc();
  depth.With({}).Set(-3.5);
  // Buckets are cumulative: 0.125 falls in the first, 0.75 first shows up under le="1" and 40
  // under +Inf, which gives 1, 1, 2, 3. These values are exact in binary, so the sum prints as
  // 40.875.
  for (double v : {0.125, 0.75, 40.0}) latency.With({"checkin"}).Observe(v);

  const std::string text = r.Render();
  EXPECT_EQ(text,
            "# HELP velmaro_http_requests_total Requests answered.\n"
            "# TYPE velmaro_http_requests_total counter\n"
            "velmaro_http_requests_total{route=\"/a\",status=\"500\"} 1\n"
            "velmaro_http_requests_total{route=\"/b\",status=\"200\"} 2\n"
            "# HELP velmaro_mews_calls_total Calls to Mews.\n"
            "# TYPE velmaro_mews_calls_total counter\n"
            "# HELP velmaro_queue_depth Webhooks waiting.\n"
            "# TYPE velmaro_queue_depth gauge\n"
            "velmaro_queue_depth -3.5\n"
            "# HELP velmaro_cmnd_exchange_seconds CMND exchange time.\n"
            "# TYPE velmaro_cmnd_exchange_seconds histogram\n"
            "velmaro_cmnd_exchange_seconds_bucket{action=\"checkin\",le=\"0.125\"} 1\n"
            "velmaro_cmnd_exchange_seconds_bucket{action=\"checkin\",le=\"0.5\"} 1\n"
            "velmaro_cmnd_exchange_seconds_bucket{action=\"checkin\",le=\"1\"} 2\n"
            "velmaro_cmnd_exchange_seconds_bucket{action=\"checkin\",le=\"+Inf\"} 3\n"
            "velmaro_cmnd_exchange_seconds_sum{action=\"checkin\"} 40.875\n"
            "velmaro_cmnd_exchange_seconds_count{action=\"checkin\"} 3\n");

  auto scrape = prom::Parse(text);
  // The streamed error() is evaluated just when the assertion fails, so it is not called on a
  // successful parse.
  ASSERT_TRUE(scrape) << scrape.error();
  // Four, because the counter without samples is still a family to the parser.
  ASSERT_EQ(scrape->families.size(), 4u);
  EXPECT_EQ(scrape->families[0].type, "counter");
  EXPECT_EQ(scrape->families[2].type, "gauge");
  EXPECT_EQ(scrape->families[3].type, "histogram");
  EXPECT_EQ(scrape->families[3].help, "CMND exchange time.");
  EXPECT_EQ(scrape->Value("velmaro_http_requests_total", {{"route", "/b"}, {"status", "200"}}), 2);
  EXPECT_EQ(scrape->Value("velmaro_cmnd_exchange_seconds_count", {{"action", "checkin"}}), 3);
}

TEST(Metrics, EscapesLabelValuesAndHelp) {
  Registry r;
  // Holds the three characters that a label value must escape: double quote, backslash and line
  // feed.
  const std::string nasty = "say \"hi\"\\ to\nroom 12";
  r.AddCounter("velmaro_errors_total", "Errors by text.\nA \\ and a \" stay.", {"text"}).With({nasty}).Inc();

  const std::string text = r.Render();
  EXPECT_NE(text.find(R"(velmaro_errors_total{text="say \"hi\"\\ to\nroom 12"} 1)"), std::string::npos) << text;
  // HELP text escapes backslash and line feed but leaves the double quote bare, unlike a label
  // value.
  EXPECT_NE(text.find(R"(# HELP velmaro_errors_total Errors by text.\nA \\ and a " stay.)"), std::string::npos) << text;

  auto scrape = prom::Parse(text);
  ASSERT_TRUE(scrape) << scrape.error();
  // Looking the sample up by the unescaped string shows that escaping and parsing undo one
  // another.
  EXPECT_EQ(scrape->Value("velmaro_errors_total", {{"text", nasty}}), 1);
  EXPECT_EQ(scrape->Find("velmaro_errors_total")->help, "Errors by text.\nA \\ and a \" stay.");
}

TEST(Metrics, PrintsValuesSoTheyReadBack) {
  struct Case {
    double value;
    const char* text;
  };
  // Numbers are expected in the fewest digits that read back to the same double, so 0.1 stays
  // "0.1" while 1.0 / 3 needs sixteen digits.
  const Case kCases[] = {
      {0, "0"},           {3, "3"},
      {-2, "-2"},         {123456789, "123456789"},
      {0.1, "0.1"},       {2.5e-7, "2.5e-07"},
      {1e21, "1e+21"},    {1.0 / 3, "0.3333333333333333"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Registry r;
    r.AddGauge("velmaro_g", "g").With({}).Set(c.value);
    const std::string text = r.Render();
    // Cuts out the last line. The search starts at size - 2 to step over the final line feed,
    // finds the one that ends the TYPE line, and the + 1 moves to the start of the sample.
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), std::string("velmaro_g ") + c.text + "\n");
    auto back = prom::Parse(text)->Value("velmaro_g");
    ASSERT_TRUE(back);
    // NaN compares unequal to itself, so it needs its own check.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*back));
    } else {
      EXPECT_EQ(*back, c.value);
    }
  }
}

TEST(Metrics, HistogramBucketsCountLessOrEqual) {
  struct Case {
    const char* name;
    std::vector<double> observations;
    // Each entry counts the observations at or below its bound, so the last one equals the total.
    // Observing 1, 2 and 5 gives 1, 2, 3 and again 3 for +Inf.
    std::vector<double> cumulative;  // le 1, 2, 5, +Inf
    double sum;
  };
  const Case kCases[] = {
      {"a value equal to a bound counts in that bucket", {1, 2, 5}, {1, 2, 3, 3}, 8},
      {"just above a bound goes to the next", {std::nextafter(1.0, 2.0)}, {0, 1, 1, 1}, std::nextafter(1.0, 2.0)},
      {"above the last bound counts in +Inf only", {5.5}, {0, 0, 0, 1}, 5.5},
      {"zero and negatives in the first bucket", {0, -3}, {2, 2, 2, 2}, -3},
      {"NaN is dropped", {NAN, 1}, {1, 1, 1, 1}, 1},
      {"nothing observed", {}, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Registry r;
    // A final +Inf bound is implied and may be given.
    auto& h = r.AddHistogram("velmaro_h", "h", {1, 2, 5, INFINITY}).With({});
    // A NaN must be dropped whole: added to the sum, it would turn the sum into NaN for good. With
    // nothing to observe, the series still exists through With and renders as zeros.
    for (double v : c.observations) h.Observe(v);
    auto scrape = parsed(r);
    const char* const les[] = {"1", "2", "5", "+Inf"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(scrape.Value("velmaro_h_bucket", {{"le", les[i]}}), c.cumulative[i]) << "le=" << les[i];
    }
    EXPECT_EQ(scrape.Value("velmaro_h_sum"), c.sum);
    EXPECT_EQ(scrape.Value("velmaro_h_count"), c.cumulative.back());
  }
}

TEST(Metrics, RegistrationRules) {
  Registry r;
  auto& calls = r.AddCounter("velmaro_calls_total", "Calls.", {"op"});
  // Adding the same name, kind and labels again returns the existing family, so separate callers
  // can share it. A different help text is no conflict.
  EXPECT_EQ(&r.AddCounter("velmaro_calls_total", "Other help text.", {"op"}), &calls);
  auto& h = r.AddHistogram("velmaro_wait_seconds", "Waits.", LatencyBuckets(), {"op"});
  EXPECT_EQ(&r.AddHistogram("velmaro_wait_seconds", "Waits.", LatencyBuckets(), {"op"}), &h);

  struct Case {
    const char* name;
    std::function<void()> add;
  };
  // Each case clashes with one of the two families above. The last one would share its name with
  // the _count sample that the histogram writes.
  const Case kConflicts[] = {
      {"other labels", [&] { r.AddCounter("velmaro_calls_total", "Calls.", {"operation"}); }},
      {"no labels", [&] { r.AddCounter("velmaro_calls_total", "Calls."); }},
      {"other kind", [&] { r.AddGauge("velmaro_calls_total", "Calls.", {"op"}); }},
      {"other buckets",
       [&] {
         r.AddHistogram("velmaro_wait_seconds", "Waits.", {1, 2}, {"op"});
       }},
      {"a histogram's sample name", [&] { r.AddCounter("velmaro_wait_seconds_count", "Counts."); }},
  };
  for (const auto& c : kConflicts) {
    SCOPED_TRACE(c.name);
    // std::invalid_argument derives from std::logic_error, so this check accepts either, while the
    // malformed cases below insist on the derived type.
    EXPECT_THROW(c.add(), std::logic_error);
    // A refused registration must leave nothing behind: the page still has the counter and the
    // histogram, two families.
    EXPECT_EQ(parsed(r).families.size(), 2u);
  }

  // These are wrong in themselves, whatever else is registered. The last two concern With: calls
  // has one label, so neither zero nor two values fit.
  const Case kMalformed[] = {
      {"dash in the name", [&] { r.AddGauge("velmaro-up", "x"); }},
      {"digit first", [&] { r.AddGauge("1velmaro", "x"); }},
      {"empty name", [&] { r.AddGauge("", "x"); }},
      {"colon in a label", [&] { r.AddGauge("velmaro_a", "x", {"a:b"}); }},
      {"reserved label", [&] { r.AddGauge("velmaro_b", "x", {"__name"}); }},
      {"label twice",
       [&] {
         r.AddGauge("velmaro_c", "x", {"op", "op"});
       }},
      {"le on a histogram", [&] { r.AddHistogram("velmaro_d", "x", {1}, {"le"}); }},
      {"bounds not increasing",
       [&] {
         r.AddHistogram("velmaro_e", "x", {1, 1});
       }},
      {"NaN bound", [&] { r.AddHistogram("velmaro_f", "x", {NAN}); }},
      {"too few label values", [&] { calls.With({}); }},
      {"too many label values",
       [&] {
         calls.With({"a", "b"});
       }},
  };
  for (const auto& c : kMalformed) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.add(), std::invalid_argument);
  }
}

TEST(Metrics, CounterIgnoresDecrements) {
  Registry r;
  auto& c = r.AddCounter("velmaro_c_total", "c").With({});
  c.Inc(2.5);
  // Neither a negative step nor NaN may change the total, which stays at 2.5. A counter that fell
  // would look like a restart to Prometheus.
  c.Inc(-1);
  c.Inc(NAN);
  EXPECT_EQ(c.Value(), 2.5);
}

TEST(Metrics, ConcurrentUpdatesAddUpExactlyAndEveryScrapeParses) {
  Registry r;
  auto& requests = r.AddCounter("velmaro_requests_total", "r", {"route"});
  auto& inFlight = r.AddGauge("velmaro_in_flight", "g");
  auto& latency = r.AddHistogram("velmaro_latency_seconds", "h", {0.25, 0.5, 1}, {"route"});
  const char* const routes[] = {"/a", "/b", "/c"};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;

  std::atomic<bool> done = false;
  std::atomic<int> scrapes = 0;
  std::thread scraper([&] {
    // Scrapes while the counts move: _count must still match the +Inf bucket.
    while (!done.load()) {
      auto scrape = prom::Parse(r.Render());
      if (!scrape) {
        ADD_FAILURE() << scrape.error();
        // Ends the scraper at the first bad page, which avoids repeating the failure in a tight
        // loop. The workers do not depend on it and still finish.
        return;
      }
      ++scrapes;
    }
  });
  std::latch start(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      // Holds the workers until all four have arrived, so they race to create the same series in
      // their first rounds.
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Series created on first use from any thread.
        requests.With({routes[i % 3]}).Inc();
        latency.With({routes[i % 3]}).Observe(0.25 * (i % 8));
        inFlight.With({}).Add(0.5);
      }
    });
  }
  // Workers are joined before done is set, so scraping goes on for as long as they update. The
  // scraper is joined next, because its lambda refers to locals of this test.
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  // Without one finished scrape, the check of pages rendered during updates would have proved
  // nothing.
  EXPECT_GT(scrapes.load(), 0);

  auto scrape = parsed(r);
  // The counts are spread over three routes, so they are added up before comparing. The 20000
  // rounds do not divide evenly by three: per thread, /a and /b get 6667 and /c gets 6666.
  double requestsSeen = 0, observed = 0, sum = 0;
  for (const char* route : routes) {
    requestsSeen += scrape.Value("velmaro_requests_total", {{"route", route}}).value_or(0);
    observed += scrape.Value("velmaro_latency_seconds_count", {{"route", route}}).value_or(0);
    sum += scrape.Value("velmaro_latency_seconds_sum", {{"route", route}}).value_or(0);
  }
  // 4 x 20000 = 80000. A single lost update would show, since doubles hold whole numbers of this
  // size exactly.
  EXPECT_EQ(requestsSeen, kThreads * kRounds);
  EXPECT_EQ(observed, kThreads * kRounds);
  // 0.25 * (0+1+...+7) per 8 rounds; multiples of 0.25 add up exactly.
  EXPECT_EQ(sum, kThreads * (kRounds / 8) * 7.0);
  // Steps of 0.5 are exact in binary as well, so the gauge must read exactly 40000.
  EXPECT_EQ(scrape.Value("velmaro_in_flight"), kThreads * kRounds * 0.5);
}

TEST(Metrics, OnCollectRunsBeforeEveryRender) {
  Registry r;
  auto& depth = r.AddGauge("velmaro_queue_depth", "q", {"queue"});
  int collects = 0;
  // A refresh may create series: it runs outside the registry's lock.
  r.OnCollect([&] { depth.With({"webhooks"}).Set(++collects); });
  // Each call of parsed renders once, so the callback runs once per line here and the gauge reads
  // 1, then 2.
  EXPECT_EQ(parsed(r).Value("velmaro_queue_depth", {{"queue", "webhooks"}}), 1);
  EXPECT_EQ(parsed(r).Value("velmaro_queue_depth", {{"queue", "webhooks"}}), 2);
}

TEST(PrometheusText, RejectsBrokenTexts) {
  const std::string histogramHead = "# TYPE h histogram\n";
  const std::string okHistogram = "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n";
  // The pieces shared by the histogram cases below must be valid together, or those cases could
  // fail for a reason other than the one they name.
  ASSERT_TRUE(prom::Parse(histogramHead + okHistogram));

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Each text breaks one rule, and the third field is a part of the message expected for it. That
  // ties the refusal to the intended rule, not to some other complaint about the same text.
  const Case kCases[] = {
      {"no final line feed", "# TYPE a gauge\na 1", "does not end with a line feed"},
      {"second TYPE", "# TYPE a gauge\n# TYPE a gauge\na 1\n", "second TYPE"},
      {"second HELP", "# HELP a x\n# HELP a y\n# TYPE a gauge\n", "second HELP"},
      {"sample before TYPE", "# HELP a x\na 1\n# TYPE a gauge\n", "before the TYPE line"},
      {"sample of no family", "a 1\n", "no TYPE line"},
      {"sample of another family", "# TYPE a gauge\nb 1\n", "no TYPE line"},
      {"HELP after samples", "# TYPE a gauge\na 1\n# HELP a late\n", "after its samples"},
      {"family split by another", "# TYPE a gauge\na{x=\"1\"} 1\n# TYPE b gauge\nb 1\na{x=\"2\"} 1\n",
       "not contiguous"},
      {"family declared again later", "# TYPE a gauge\n# TYPE b gauge\n# HELP a again\n", "not contiguous"},
      {"unknown type", "# TYPE a timer\n", "unknown type"},
      {"bad metric name", "# TYPE 1a gauge\n", "bad metric name"},
      {"bad label name", "# TYPE a gauge\na{x-y=\"1\"} 1\n", "bad label name"},
      {"label given twice", "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n", "given twice"},
      {"same labels twice", "# TYPE a gauge\na{x=\"1\",y=\"2\"} 1\na{y=\"2\",x=\"1\"} 2\n", "second sample"},
      {"unquoted label value", "# TYPE a gauge\na{x=1} 1\n", "not quoted"},
      {"unterminated label value", "# TYPE a gauge\na{x=\"1} 1\n", "closing quote"},
      {"tab escape in a label", "# TYPE a gauge\na{x=\"\\t\"} 1\n", "bad escape"},
      {"quote escape in HELP", "# HELP a say \\\"hi\\\"\n", "bad escape"},
      {"backslash ending HELP", "# HELP a x\\\n", "backslash ends"},
      {"comma in value", "# TYPE a gauge\na 1,5\n", "bad value"},
      {"lower-case inf", "# TYPE a gauge\na inf\n", "bad value"},
      {"hex value", "# TYPE a gauge\na 0x10\n", "bad value"},
      {"fractional timestamp", "# TYPE a gauge\na 1 12.5\n", "bad timestamp"},
      {"text after the timestamp", "# TYPE a gauge\na 1 2 3\n", "text after"},
      {"negative counter", "# TYPE c counter\nc -1\n", "counter below 0"},
      {"NaN counter", "# TYPE c counter\nc NaN\n", "counter below 0"},
      {"le not increasing",
       histogramHead + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n",
       "le bounds do not increase"},
      {"no +Inf bucket", histogramHead + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "no +Inf"},
      {"counts not cumulative", histogramHead + "h_bucket{le=\"0.5\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n",
       "not cumulative"},
      {"_count not the +Inf bucket", histogramHead + "h_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 3\n", "_count differs"},
      {"no _sum", histogramHead + "h_bucket{le=\"+Inf\"} 2\nh_count 2\n", "no _sum"},
      {"no _count", histogramHead + "h_bucket{le=\"+Inf\"} 2\nh_sum 2\n", "no _count"},
      {"bucket without le", histogramHead + "h_bucket 2\nh_sum 2\nh_count 2\n", "without le"},
      {"le on _sum", histogramHead + "h_bucket{le=\"+Inf\"} 2\nh_sum{le=\"1\"} 2\nh_count 2\n", "le label on"},
      {"le not a number", histogramHead + "h_bucket{le=\"big\"} 2\nh_sum 2\nh_count 2\n", "le is not a number"},
      {"series without buckets", histogramHead + okHistogram + "h_sum{x=\"1\"} 0\nh_count{x=\"1\"} 0\n", "no buckets"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto scrape = prom::Parse(c.text);
    // Must be fatal: the next line reads error(), which needs a failed parse. It also ends the
    // whole test, so later cases do not run after it.
    ASSERT_FALSE(scrape);
    EXPECT_NE(scrape.error().find(c.error), std::string::npos) << scrape.error();
  }
}

TEST(PrometheusText, AcceptsWhatTheFormatAllows) {
  // Edges that a strict parser could wrongly refuse: an empty page, timestamps including a
  // negative one, a trailing comma in the labels, spaces and tabs around tokens, HELP without
  // text, families without samples, and two histogram series whose le bounds start over for each
  // label set.
  const char* const kTexts[] = {
      "",
      "# TYPE a gauge\na 1 1700000000000\na{x=\"1\"} -2 -5\n",
      "# TYPE a gauge\na{x=\"1\",} 1\n",
      "# TYPE a gauge\na { x = \"1\" , y=\"\" }\t1\n",
      "# a comment\n\n# HELP a\n# TYPE a untyped\na .5\n\n",
      "# TYPE a gauge\na{x=\"1\"} +Inf\na{x=\"2\"} -Inf\na{x=\"3\"} NaN\na{x=\"4\"} -1.5E+3\n",
      "# TYPE a counter\n# TYPE b counter\nb 0\n",
      "# TYPE s summary\ns{quantile=\"0.5\"} 1\ns_sum 2\ns_count 2\n",
      "# TYPE h histogram\nh_bucket{x=\"a\",le=\"1\"} 1\nh_bucket{x=\"a\",le=\"+Inf\"} 1\nh_sum{x=\"a\"} 1\n"
      "h_count{x=\"a\"} 1\nh_bucket{x=\"b\",le=\"1\"} 0\nh_bucket{x=\"b\",le=\"+Inf\"} 0\nh_sum{x=\"b\"} 0\n"
      "h_count{x=\"b\"} 0\n",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    auto scrape = prom::Parse(text);
    EXPECT_TRUE(scrape) << scrape.error();
  }
  auto spaced = prom::Parse("# TYPE a gauge\na { x = \"1\" , y=\"\" }\t1\n");
  // Acceptance alone would not show that the spaces were dropped, so the sample is looked up by
  // its bare names and values, including the empty one.
  EXPECT_EQ(spaced->Value("a", {{"x", "1"}, {"y", ""}}), 1);
}

#ifdef __linux__
TEST(ProcessStats, PlausibleAndFollowsTheProcess) {
  auto rss = ResidentMemoryBytes();
  ASSERT_TRUE(rss);
  // Wide limits of 1 MiB and 64 GiB: they catch a wrong unit, such as pages or KiB taken for
  // bytes, without depending on the machine.
  EXPECT_GT(*rss, 1u << 20);
  EXPECT_LT(*rss, uint64_t{64} << 30);

  // A first thread lets a runtime start its helper threads (the thread
  // sanitizer starts one with the first thread), so the count below moves
  // by our thread alone.
  std::thread([] {}).join();
  auto threads = ThreadCount();
  ASSERT_TRUE(threads);
  EXPECT_GE(*threads, 1u);
  {
    // The first latch makes sure the extra thread is running before it is counted, the second
    // keeps it alive until the count is done.
    std::latch started(1), release(1);
    std::thread extra([&] {
      started.count_down();
      release.wait();
    });
    started.wait();
    EXPECT_EQ(ThreadCount(), *threads + 1);
    release.count_down();
    extra.join();
  }

  // The descriptors that are open, probed one by one: the count must not
  // include the descriptor it lists /proc/self/fd with.
  auto probed = [] {
    uint64_t open = 0;
    // F_GETFD changes nothing and returns -1 for a number that is not open, so the probe opens no
    // descriptor of its own. It sees descriptors below 4096.
    for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return open;
  };
  auto files = OpenFileCount();
  ASSERT_TRUE(files);
  EXPECT_GE(*files, 3u);  // stdin, stdout, stderr
  EXPECT_EQ(*files, probed());
  std::FILE* f = std::fopen("/proc/self/status", "r");
  ASSERT_NE(f, nullptr);
  // The open stream holds one descriptor, so the count must rise by exactly one. This also shows
  // that the figure is read anew on each call.
  EXPECT_EQ(OpenFileCount(), *files + 1);
  std::fclose(f);

  auto start = ProcessStartUnixSeconds();
  ASSERT_TRUE(start);
  const double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of a second, so a process started at 100.5 may see 100 here. The
  // extra second allows for that.
  EXPECT_LE(*start, now + 1);
  EXPECT_GT(*start, now - 24 * 3600);
}
#endif

TEST(ProcessStats, ProcessMetricsOnThePage) {
  Registry r;
  AddProcessMetrics(r, "1.2.0", "0123abc");
  auto scrape = parsed(r);
  EXPECT_EQ(scrape.Value("velmaro_build_info", {{"version", "1.2.0"}, {"commit", "0123abc"}}), 1);
  // A missing sample reads as 0 and fails this check. That also gives the next comparison its
  // force, since a missing virtual size would then be below the resident one.
  EXPECT_GT(scrape.Value("process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GE(scrape.Value("process_virtual_memory_bytes").value_or(0),
            scrape.Value("process_resident_memory_bytes").value_or(0));
  EXPECT_GE(scrape.Value("velmaro_process_threads").value_or(0), 1);
  EXPECT_GE(scrape.Value("process_open_fds").value_or(0), 3);
  EXPECT_GE(scrape.Value("process_max_fds").value_or(0), scrape.Value("process_open_fds").value_or(0));
  // Large enough to tell Unix time in seconds from an uptime or a count of clock ticks since boot.
  EXPECT_GT(scrape.Value("process_start_time_seconds").value_or(0), 1.6e9);
  // Burn some CPU: the counter grows and never goes back.
  const double before = scrape.Value("process_cpu_seconds_total").value_or(-1);
  EXPECT_GE(before, 0);
  // volatile forces each store, so the compiler cannot remove the loop and CPU time really passes.
  volatile double sink = 0;
  for (int i = 0; i < 30'000'000; ++i) sink = sink + i * 0.5;
  // The registry is rendered again, because the earlier scrape is a snapshot and would still hold
  // the old figure.
  const double after = parsed(r).Value("process_cpu_seconds_total").value_or(-1);
  EXPECT_GT(after, before);
  for (const auto& [name, type] :
       std::vector<std::pair<const char*, const char*>>{{"velmaro_build_info", "gauge"},
                                                        {"velmaro_process_threads", "gauge"},
                                                        {"process_open_fds", "gauge"},
                                                        {"process_cpu_seconds_total", "counter"}}) {
    // Fatal, because the next line dereferences the pointer that Find returns.
    ASSERT_NE(scrape.Find(name), nullptr) << name;
    EXPECT_EQ(scrape.Find(name)->type, type) << name;
  }
  // Off: the build only, so the process's figures appear once per process.
  Registry without;
  AddProcessMetrics(without, "1.2.0", "0123abc", false);
  auto bare = parsed(without);
  EXPECT_NE(bare.Find("velmaro_build_info"), nullptr);
  EXPECT_EQ(bare.Find("process_resident_memory_bytes"), nullptr);
}

}  // namespace
}  // namespace velmaro::common::metrics
