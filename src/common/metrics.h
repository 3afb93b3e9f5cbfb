#pragma once

// Counters, gauges and histograms that each service shows on GET /metrics in
// the Prometheus text format (version 0.0.4). Updating a series is lock-free;
// finding one by its label values takes its family's lock for the lookup
// only, so a handler may call With() on every request or keep the reference.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmaro::common::metrics {

// The Content-Type of a reply carrying Render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label values of one series, in the order of the family's label names.
using Labels = std::vector<std::string>;

namespace detail {

// A double that many threads add to without a lock (fetch_add is a
// compare-and-swap loop on the bit pattern).
class AtomicDouble {
 public:
  void Add(double by) { value_.fetch_add(by, std::memory_order_relaxed); }
  void Store(double v) { value_.store(v, std::memory_order_relaxed); }
  double Load() const { return value_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<double>::is_always_lock_free);
  std::atomic<double> value_{0.0};
};

}  // namespace detail

class Counter {
 public:
  // A negative or NaN increment is dropped: a counter that went down would
  // read as a restart to every rate() over it.
  void Inc(double by = 1) {
    if (by >= 0) value_.Add(by);
  }
  double Value() const { return value_.Load(); }

 private:
  detail::AtomicDouble value_;
};

class Gauge {
 public:
  void Set(double v) { value_.Store(v); }
  void Add(double by) { value_.Add(by); }
  double Value() const { return value_.Load(); }

 private:
  detail::AtomicDouble value_;
};

class Histogram {
 public:
  // `bounds` are the upper bounds of the finite buckets, increasing; they
  // must outlive the histogram (the family owns them).
  explicit Histogram(std::span<const double> bounds);

  // Counts `v` in the first bucket whose bound is >= v ("le"), or in +Inf
  // only. NaN is dropped: it would turn _sum into NaN for the process's life.
  void Observe(double v);

  // Cumulative counts, one per bound and a last one for +Inf. Read bucket by
  // bucket, so under concurrent Observe() calls it may miss the newest
  // observations, but its last entry is always the sum of the others' parts.
  std::vector<uint64_t> CumulativeCounts() const;
  double Sum() const { return sum_.Load(); }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; bounds_.size() + 1
  detail::AtomicDouble sum_;
};

enum class Kind { kCounter, kGauge, kHistogram };

namespace detail {

// What the registry needs of a family whatever its kind.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  Kind GetKind() const { return kind_; }
  const std::vector<double>& Bounds() const { return bounds_; }
  // Appends the family's HELP, TYPE and sample lines.
  virtual void Render(std::string& out) const = 0;

 protected:
  FamilyBase(Kind kind, std::string name, std::string help, std::vector<std::string> labelNames,
             std::vector<double> bounds)
      : kind_(kind),
        name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        bounds_(std::move(bounds)) {}

  void renderHeader(std::string& out) const;
  // Throws std::invalid_argument unless `values` has one value per label name.
  void checkArity(const Labels& values) const;

  const Kind kind_;
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;  // histograms only
};

}  // namespace detail

class Registry;

// One metric name with fixed label names.
template <class T>
class Family final : public detail::FamilyBase {
 public:
  // The series for these label values, created on first use; the reference
  // stays valid for the registry's life. Throws std::invalid_argument on a
  // wrong number of values.
  T& With(const Labels& values);

  void Render(std::string& out) const override;

 private:
  friend class Registry;
  using FamilyBase::FamilyBase;

  mutable std::mutex mu_;
  // Node-based, so references handed out stay put; never shrinks.
  std::map<Labels, std::unique_ptr<T>, std::less<>> series_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a family; the name gets no prefix added (callers pass
  // "velmaro_..."). Registering the same name twice returns the same family
  // when kind, labels (and buckets) agree, else throws std::logic_error. A
  // malformed metric or label name throws std::invalid_argument. A family's
  // series appear once With() is first called: call With() at start-up for a
  // series that should show 0 before its first event.
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  // `bounds` must increase; a final +Inf is implied and may be left out.
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                  std::vector<std::string> labelNames = {});

  // Called at the start of every Render, to refresh gauges that are read
  // rather than counted (queue depth, process stats). Two scrapes at once
  // run it twice at once, so it must be safe to call from any thread.
  void OnCollect(std::function<void()> refresh);

  // The text exposition format: families in registration order, series in
  // label order, HELP and TYPE once each, integers without a decimal point,
  // other values in the shortest text that reads back the same. Ends with "\n"
  // unless there is nothing to show.
  std::string Render() const;

 private:
  template <class T>
  Family<T>& add(Kind kind, std::string name, std::string help, std::vector<std::string> labelNames,
                 std::vector<double> bounds);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::FamilyBase>> families_;
  std::vector<std::function<void()>> collectors_;
  mutable std::atomic<size_t> lastSize_{0};  // to size the next Render's buffer in one go
};

// Registers velmaro_build_info{version="...",commit="..."} 1 and, with
// `processFigures`, the process's figures under the names every Prometheus
// client library uses, read on every collect: process_resident_memory_bytes,
// process_virtual_memory_bytes, process_cpu_seconds_total (a counter),
// process_open_fds, process_max_fds, process_start_time_seconds (unix time,
// set once), and velmaro_process_threads. A figure the system does not give
// is left out rather than shown as 0.
void AddProcessMetrics(Registry& r, std::string_view version, std::string_view commit, bool processFigures = true);

// Latency buckets in seconds for outbound calls: 5 ms up to 30 s.
std::vector<double> LatencyBuckets();

}  // namespace velmaro::common::metrics
