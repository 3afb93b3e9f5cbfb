/*
 * Keeps metric families in a registry and renders them as Prometheus text. Registration checks the
 * names and returns a family, whose With finds or creates the series for a set of label values;
 * callers then update that series through atomics. Registry::Render runs the collectors first,
 * then lets each family append its header and samples. The registry's mutex guards its lists and
 * each family's mutex its series map; rendering holds them only to copy callbacks or pointers, so
 * building the text does not block registrations or lookups.
 */
#include "common/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/process_stats.h"

namespace velmaro::common::metrics {
namespace {

// Accepts ASCII letters, underscores and, except in first place, digits: "http2_total" passes and
// "2xx" does not. Colons are allowed in metric names but not in label names.
bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

template <class T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  // to_chars ignores the locale, so the decimal separator is a point whatever the process has set;
  // 0.25 gives "0.25" and 3.0 gives "3".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // 32 bytes hold any uint64_t and the shortest form of any double.
  if (ec != std::errc()) throw std::logic_error("metrics: number does not fit its buffer");
  out.append(buf, end);
}

// Shortest text that reads back as the same double; integers have no ".0".
void appendValue(std::string& out, double v) {
  // Handled before to_chars, which would write "nan" and "inf" instead of the spellings the text
  // format uses.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    appendNumber(out, v);
  }
}

// Label values pass quotes = true because they stand between double quotes; help text passes false
// and keeps its quotes as they are. Backslashes are doubled in both, so that a literal backslash
// followed by n differs from an escaped line break.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

// {a="x",b="y"} or nothing without labels; `le` is a histogram bucket's bound.
void appendLabels(std::string& out, const std::vector<std::string>& names, const Labels& values,
                  const double* le = nullptr) {
  // A histogram bucket without labels still needs braces for its bound, as in {le="0.5"}.
  if (names.empty() && le == nullptr) return;
  out += '{';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // Indexing values by the position of the name relies on checkArity, which With runs before it
    // stores a series.
    appendEscaped(out, values[i], true);
    out += '"';
  }
  if (le != nullptr) {
    if (!names.empty()) out += ',';
    out += "le=\"";
    appendValue(out, *le);
    out += '"';
  }
  out += '}';
}

// Writes one line; name "x", suffix "_bucket", label path="/a", bound 0.5 and value 3 give
// x_bucket{path="/a",le="0.5"} 3.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& labelNames, const Labels& values, double value,
                  const double* le = nullptr) {
  out += name;
  out += suffix;
  appendLabels(out, labelNames, values, le);
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

// The sample names a family writes: a histogram "x" writes x_bucket, x_sum
// and x_count, which no other family may use.
std::vector<std::string> sampleNames(Kind kind, const std::string& name) {
  if (kind == Kind::kHistogram) return {name + "_bucket", name + "_sum", name + "_count"};
  return {name};
}

std::vector<double> checkedBounds(std::vector<double> bounds) {
  // Family::Render writes the +Inf bucket itself, so a trailing infinity is dropped: {1, 5,
  // INFINITY} becomes {1, 5}. An infinity in any other place fails the finite check below.
  if (!bounds.empty() && bounds.back() == INFINITY) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) throw std::invalid_argument("metrics: histogram bounds must be finite");
    // Observe's binary search needs sorted bounds, and equal ones would write two bucket lines
    // with the same le; {1, 1} is therefore refused.
    if (i > 0 && !(bounds[i - 1] < bounds[i])) throw std::invalid_argument("metrics: histogram bounds must increase");
  }
  return bounds;
}

}  // namespace

// make_unique zeroes the array. The slot past the last bound counts the values above every finite
// bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double v) {
  if (std::isnan(v)) return;
  // Finds the first bound that is not below v. With bounds {0.1, 0.5}, 0.1 goes to slot 0, 0.3 to
  // slot 1 and 0.7 to slot 2, the +Inf slot.
  auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[static_cast<size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
}

std::vector<uint64_t> Histogram::CumulativeCounts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Turns per-bucket counts into running totals: 2, 0, 3 becomes 2, 2, 5.
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

namespace detail {

void FamilyBase::renderHeader(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  appendEscaped(out, help_, false);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += kindName(kind_);
  out += '\n';
}

void FamilyBase::checkArity(const Labels& values) const {
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument("metrics: " + name_ + " takes " + std::to_string(labelNames_.size()) +
                                " label values, got " + std::to_string(values.size()));
  }
}

}  // namespace detail

template <class T>
T& Family<T>::With(const Labels& values) {
  checkArity(values);
  // Held from the lookup through the insertion, so two threads asking for the same new label
  // values get the same series.
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) {
    std::unique_ptr<T> made;
    if constexpr (std::is_same_v<T, Histogram>) {
      // The span points at the family's own constant bounds_, a base-class member that is
      // destroyed after series_, so it outlasts each histogram.
      made = std::make_unique<Histogram>(std::span<const double>(bounds_));
    } else {
      made = std::make_unique<T>();
    }
    it = series_.emplace(values, std::move(made)).first;
  }
  return *it->second;
}

template <class T>
void Family<T>::Render(std::string& out) const {
  // Series are never removed, so the pointers stay good after the lock goes.
  std::vector<std::pair<const Labels*, const T*>> series;
  {
    std::lock_guard lock(mu_);
    series.reserve(series_.size());
    for (const auto& [labels, s] : series_) series.emplace_back(&labels, s.get());
  }
  renderHeader(out);
  for (const auto& [labels, s] : series) {
    if constexpr (std::is_same_v<T, Histogram>) {
      // One snapshot serves the bucket lines and _count, so _count equals the +Inf bucket even
      // while observations arrive. Bounds {0.1, 0.5} with totals 2, 2, 5 write 2, 2 and 5 as
      // buckets and 5 as the count.
      auto counts = s->CumulativeCounts();
      for (size_t i = 0; i < bounds_.size(); ++i) {
        appendSample(out, name_, "_bucket", labelNames_, *labels, static_cast<double>(counts[i]), &bounds_[i]);
      }
      const double inf = INFINITY;
      appendSample(out, name_, "_bucket", labelNames_, *labels, static_cast<double>(counts.back()), &inf);
      appendSample(out, name_, "_sum", labelNames_, *labels, s->Sum());
      appendSample(out, name_, "_count", labelNames_, *labels, static_cast<double>(counts.back()));
    } else {
      appendSample(out, name_, "", labelNames_, *labels, s->Value());
    }
  }
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here; a new series type needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

Registry::Registry() = default;
Registry::~Registry() = default;

template <class T>
Family<T>& Registry::add(Kind kind, std::string name, std::string help, std::vector<std::string> labelNames,
                         std::vector<double> bounds) {
  if (!validName(name, true)) throw std::invalid_argument("metrics: bad metric name \"" + name + "\"");
  std::set<std::string_view> seen;
  for (const auto& label : labelNames) {
    // "__" starts the names Prometheus keeps for itself; "le" is the bucket bound.
    if (!validName(label, false) || label.starts_with("__") || (kind == Kind::kHistogram && label == "le") ||
        !seen.insert(label).second) {
      throw std::invalid_argument("metrics: bad label name \"" + label + "\" for " + name);
    }
  }
  // Held from the search to the append, so two threads registering the same name at once cannot
  // both create it.
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->Name() == name) {
      // The help text is not compared; the one given at the first registration stays.
      if (f->GetKind() != kind || f->LabelNames() != labelNames || f->Bounds() != bounds) {
        throw std::logic_error("metrics: " + name + " registered again with another kind, labels or buckets");
      }
      // The cast is sound because the kinds match and each kind is registered with just one series
      // type.
      return static_cast<Family<T>&>(*f);
    }
    // Compares the names written rather than the family names: a counter "x_sum" collides with a
    // histogram "x", although "x_sum" and "x" differ.
    for (const auto& mine : sampleNames(kind, name)) {
      for (const auto& theirs : sampleNames(f->GetKind(), f->Name())) {
        if (mine == theirs) throw std::logic_error("metrics: " + name + " and " + f->Name() + " both write " + mine);
      }
    }
  }
  // A plain new, because make_unique cannot reach the protected constructor that Registry may use
  // as a friend.
  auto* family = new Family<T>(kind, std::move(name), std::move(help), std::move(labelNames), std::move(bounds));
  families_.emplace_back(family);
  // The vector holds pointers, so the reference stays valid when later registrations make it grow.
  return *family;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<Counter>(Kind::kCounter, std::move(name), std::move(help), std::move(labelNames), {});
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<Gauge>(Kind::kGauge, std::move(name), std::move(help), std::move(labelNames), {});
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                          std::vector<std::string> labelNames) {
  // The bounds are normalised before add compares them, so registering again with or without the
  // final +Inf finds the same family.
  return add<Histogram>(Kind::kHistogram, std::move(name), std::move(help), std::move(labelNames),
                        checkedBounds(std::move(bounds)));
}

// Collectors are never removed, so whatever a callback refers to must last as long as Render can
// still be called.
void Registry::OnCollect(std::function<void()> refresh) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(refresh));
}

std::string Registry::Render() const {
  std::vector<std::function<void()>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  // Outside the lock: a refresh may register or look up series itself.
  for (const auto& refresh : collectors) refresh();

  // Gathered after the collectors have run, so a family registered by one of them already shows in
  // this text.
  std::vector<const detail::FamilyBase*> families;
  {
    std::lock_guard lock(mu_);
    families.reserve(families_.size());
    for (const auto& f : families_) families.push_back(f.get());
  }
  std::string out;
  // The last text's length plus some room for growth; it is only a size hint, so relaxed ordering
  // is enough.
  out.reserve(lastSize_.load(std::memory_order_relaxed) + 256);
  for (const auto* f : families) f->Render(out);
  lastSize_.store(out.size(), std::memory_order_relaxed);
  return out;
}

void AddProcessMetrics(Registry& r, std::string_view version, std::string_view commit, bool processFigures) {
  r.AddGauge("velmaro_build_info", "The running build: always 1, labelled with its version and commit.",
             {"version", "commit"})
      .With({std::string(version), std::string(commit)})
      .Set(1);
  if (!processFigures) return;
  auto& resident = r.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.");
  auto& virtualMemory = r.AddGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.");
  // A counter read from the system: its Inc takes the growth since the last
  // collect, so the series never goes down.
  auto& cpu = r.AddCounter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
  auto& files = r.AddGauge("process_open_fds", "Number of open file descriptors (on Windows: handles).");
  auto& maxFiles = r.AddGauge("process_max_fds", "Maximum number of open file descriptors.");
  auto& start = r.AddGauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
  auto& threads = r.AddGauge("velmaro_process_threads", "Threads of the process.");
  // With is called only when there is a figure, because the call alone would create a series
  // showing 0.
  if (auto at = ProcessStartUnixSeconds()) start.With({}).Set(*at);
  // Shared because std::function needs a copyable callable and Render copies the collectors; all
  // the copies must lock the same mutex.
  auto cpuMu = std::make_shared<std::mutex>();
  // The captured references stay valid because the registry that holds this callback also owns the
  // families.
  r.OnCollect([&resident, &virtualMemory, &cpu, &files, &maxFiles, &threads, cpuMu] {
    if (auto v = ResidentMemoryBytes()) resident.With({}).Set(static_cast<double>(*v));
    if (auto v = VirtualMemoryBytes()) virtualMemory.With({}).Set(static_cast<double>(*v));
    if (auto v = OpenFileCount()) files.With({}).Set(static_cast<double>(*v));
    if (auto v = MaxFileCount()) maxFiles.With({}).Set(static_cast<double>(*v));
    if (auto v = ThreadCount()) threads.With({}).Set(static_cast<double>(*v));
    if (auto v = CPUSeconds()) {
      // Two scrapes at once must not both add the same growth.
      std::lock_guard lock(*cpuMu);
      Counter& used = cpu.With({});
      // A reading of 12.5 against a counter at 12 adds 0.5. A scrape that arrives with an older,
      // lower reading adds nothing.
      if (*v > used.Value()) used.Inc(*v - used.Value());
    }
  });
}

// Strictly increasing, as checkedBounds requires. These 12 bounds make each series 15 lines: 12
// finite buckets, +Inf, _sum and _count.
std::vector<double> LatencyBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }

}  // namespace velmaro::common::metrics
