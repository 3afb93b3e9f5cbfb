/*
 * Turns the text of a metrics page into families of samples, or into a message about the first
 * fault found. Parse hands the text to a detail::Parser, whose Run cuts it into lines and sends
 * those starting with '#' to comment() and the others to sample(). comment() opens families
 * through declare(), and sample() adds to the family that current_ points at, so the order of the
 * lines matters. Histograms are checked as a whole after the last line. Tests then look up values
 * with the Find and Value methods of the result.
 */
#pragma once

// A strict reader of the Prometheus text format (0.0.4) for tests: it turns
// down whatever a Prometheus server might reject or misread, so a test that
// parses a /metrics reply proves the reply is scrapeable, and then offers
// the families and samples for checks on values.
//
// Beyond the grammar it checks: every family has one TYPE line (and at most
// one HELP line) before its samples; a family's samples are contiguous; no
// label set repeats within a family; counters are not negative; each
// histogram series has `le` buckets in increasing order ending in +Inf with
// non-decreasing counts, a _count equal to its +Inf bucket, and a _sum.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmaro::testsupport::prometheus {

using LabelMap = std::map<std::string, std::string>;

struct Sample {
  std::string name;  // as written, e.g. "x_bucket" for a histogram "x"
  // Sorted by label name, so the order in which labels were written does not matter when samples
  // are compared. Values compare as text: le="1" and le="1.0" are different labels.
  LabelMap labels;
  double value = 0;
  std::optional<int64_t> timestamp;
};

struct Family {
  std::string name;
  std::string type;  // counter, gauge, histogram, summary or untyped
  std::string help;
  std::vector<Sample> samples;

  // The sample called `sampleName` with exactly `labels`, or nullptr.
  const Sample* Find(std::string_view sampleName, const LabelMap& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == sampleName && s.labels == labels) return &s;
    }
    return nullptr;
  }
};

struct Scrape {
  std::vector<Family> families;  // in the order of the text

  const Family* Find(std::string_view name) const {
    for (const auto& f : families) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  // The value of sample `sampleName` with exactly `labels`, whichever family writes it.
  std::optional<double> Value(std::string_view sampleName, const LabelMap& labels = {}) const {
    // Two families may write the same sample name, such as a histogram x and a gauge x_count; the
    // first in the text wins.
    for (const auto& f : families) {
      if (const Sample* s = f.Find(sampleName, labels)) return s->value;
    }
    return std::nullopt;
  }
};

namespace detail {

inline bool isNameChar(char c, bool first, bool colonAllowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

inline bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!isNameChar(name[i], i == 0, colonAllowed)) return false;
  }
  return true;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A float as the format writes it: decimal with optional exponent, or
// exactly +Inf, -Inf or NaN (no "inf", "nan", hex or digit separators).
inline std::optional<double> parseFloat(std::string_view s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t numberStart = i;
  // Counted on both sides of the point, so "5." and ".5" pass while "." and "+" do not.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  // Also rules out an empty string, which s[0] below relies on.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Catches what follows a valid start: 0x10 stops at the x, 1_000 at the underscore.
  if (i != s.size()) return std::nullopt;
  // from_chars takes no leading '+'.
  std::string_view number = s.substr(s[0] == '+' ? numberStart : 0);
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (end != number.data() + number.size()) return std::nullopt;
  // 1e999 is good grammar, but no double can hold it.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return v;
}

inline std::string describe(const LabelMap& labels) {
  std::string out = "{";
  for (const auto& [k, v] : labels) {
    if (out.size() > 1) out += ',';
    out += k + "=\"" + v + "\"";
  }
  return out + "}";
}

// One Parser reads one text, as Run moves the result out at the end. The helpers share the cursor
// at_ within line_, and each leaves it just past what it read.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Scrape, std::string> Run() {
    if (text_.empty()) return Scrape{};
    // With a line feed at the very end, each find below succeeds, so `end` is never npos and `pos`
    // always moves forward.
    if (text_.back() != '\n') return std::unexpected("the text does not end with a line feed");
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t end = text_.find('\n', pos);
      line_ = text_.substr(pos, end - pos);
      at_ = 0;
      ++lineNo_;
      pos = end + 1;
      if (line_.empty()) continue;  // the format ignores empty lines
      // The first character alone decides: a '#' after a blank is read as a sample and fails as a
      // bad metric name.
      std::optional<std::string> err = line_[0] == '#' ? comment() : sample();
      if (err)
        return std::unexpected("line " + std::to_string(lineNo_) + ": " + *err + " in \"" + std::string(line_) + "\"");
    }
    for (auto& f : scrape_.families) {
      if (f.type.empty()) f.type = "untyped";  // HELP without TYPE and without samples
      if (f.type == "histogram") {
        if (auto err = checkHistogram(f)) return std::unexpected("histogram " + f.name + ": " + *err);
      }
    }
    return std::move(scrape_);
  }

 private:
  // What the rules need to remember about a family beyond the result itself; states_[i] belongs to
  // scrape_.families[i].
  struct State {
    bool hasHelp = false;
    bool hasType = false;
    bool hasSamples = false;
    // The sample name is part of the entry, since x_sum and x_count of one series carry the same
    // labels.
    std::set<std::pair<std::string, LabelMap>> series;
  };

  static constexpr size_t kNone = static_cast<size_t>(-1);

  // labelValue can step one past the end when a backslash is the last character, hence >= and not
  // ==.
  bool atEnd() const { return at_ >= line_.size(); }
  char peek() const { return atEnd() ? '\0' : line_[at_]; }
  bool skipBlanks() {
    size_t from = at_;
    while (!atEnd() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
    return at_ > from;
  }
  std::string_view word() {
    size_t from = at_;
    while (!atEnd() && line_[at_] != ' ' && line_[at_] != '\t') ++at_;
    return line_.substr(from, at_ - from);
  }
  std::string_view name(bool colonAllowed) {
    size_t from = at_;
    while (!atEnd() && isNameChar(line_[at_], at_ == from, colonAllowed)) ++at_;
    return line_.substr(from, at_ - from);
  }

  // "# HELP name text", "# TYPE name type", or any other comment.
  std::optional<std::string> comment() {
    ++at_;
    skipBlanks();
    std::string_view keyword = word();
    // Returns before declare, so a free comment between two lines of a family does not end that
    // family.
    if (keyword != "HELP" && keyword != "TYPE") return std::nullopt;
    if (!skipBlanks()) return "no metric name after " + std::string(keyword);
    // Takes the whole word and not just its leading name characters, so a-b is reported as a bad
    // name instead of being read as a.
    std::string_view metric = word();
    if (!validName(metric, true)) return "bad metric name \"" + std::string(metric) + "\"";
    auto index = declare(metric);
    if (!index.has_value()) return index.error();
    // Both references are taken after declare, whose push_back may move the elements of either
    // vector.
    Family& family = scrape_.families[*index];
    State& state = states_[*index];
    if (state.hasSamples) return std::string(keyword) + " line for " + family.name + " after its samples";
    if (keyword == "HELP") {
      if (state.hasHelp) return "second HELP line for " + family.name;
      state.hasHelp = true;
      if (!atEnd() && !skipBlanks()) return "no blank after the metric name";
      auto help = unescape(line_.substr(at_), false);
      if (!help) return help.error();
      family.help = std::move(*help);
      return std::nullopt;
    }
    if (state.hasType) return "second TYPE line for " + family.name;
    if (!skipBlanks()) return "no type after the metric name";
    std::string_view type = word();
    if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped") {
      return "unknown type \"" + std::string(type) + "\"";
    }
    skipBlanks();
    if (!atEnd()) return "text after the type";
    state.hasType = true;
    family.type = std::string(type);
    return std::nullopt;
  }

  // Makes `metric` the family whose lines these are; a family that another
  // family's lines followed may not come back.
  std::expected<size_t, std::string> declare(std::string_view metric) {
    // A known name is accepted only while it is the current family: after lines for a and then b,
    // another TYPE line for a is an error.
    for (size_t i = 0; i < scrape_.families.size(); ++i) {
      if (scrape_.families[i].name != metric) continue;
      if (i != current_) return std::unexpected("lines of family " + std::string(metric) + " are not contiguous");
      return i;
    }
    scrape_.families.push_back(Family{std::string(metric), "", "", {}});
    states_.emplace_back();
    current_ = scrape_.families.size() - 1;
    return current_;
  }

  // The type decides which suffixes count: x_count belongs to a histogram or summary x, but not to
  // a gauge x. A histogram has no sample under its bare name.
  static bool belongs(const Family& f, std::string_view sampleName) {
    if (f.type == "histogram") {
      return sampleName == f.name + "_bucket" || sampleName == f.name + "_sum" || sampleName == f.name + "_count";
    }
    if (f.type == "summary") {
      return sampleName == f.name || sampleName == f.name + "_sum" || sampleName == f.name + "_count";
    }
    return sampleName == f.name;
  }

  // Backslash escapes: \\ and \n, and \" inside label values only.
  static std::expected<std::string, std::string> unescape(std::string_view raw, bool quotes) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      if (++i == raw.size()) return std::unexpected("a backslash ends the text");
      char c = raw[i];
      if (c == '\\') {
        out += '\\';
      } else if (c == 'n') {
        out += '\n';
      } else if (c == '"' && quotes) {
        out += '"';
      } else {
        return std::unexpected(std::string("bad escape \\") + c);
      }
    }
    return out;
  }

  // A quoted label value from just after its opening quote to just after the closing one.
  std::expected<std::string, std::string> labelValue() {
    size_t from = at_;
    while (!atEnd() && line_[at_] != '"') at_ += line_[at_] == '\\' ? 2 : 1;
    // The scan above jumps over a backslash together with the character behind it, so in "a\"b"
    // the middle quote does not close the value.
    if (atEnd()) return std::unexpected("label value without closing quote");
    auto value = unescape(line_.substr(from, at_ - from), true);
    ++at_;
    return value;
  }

  std::optional<std::string> labels(LabelMap& out) {
    ++at_;  // '{'
    skipBlanks();
    // Allows {} and a comma before the closing brace, as in {a="1",}. When the line ends early,
    // peek gives '\0' and name() an empty label, so the loop stops with an error.
    while (peek() != '}') {
      std::string_view label = name(false);
      if (label.empty() || (!atEnd() && line_[at_] != '=' && line_[at_] != ' ' && line_[at_] != '\t')) {
        return std::string("bad label name");
      }
      skipBlanks();
      if (peek() != '=') return std::string("no '=' after label ") + std::string(label);
      ++at_;
      skipBlanks();
      if (peek() != '"') return "value of label " + std::string(label) + " is not quoted";
      ++at_;
      auto value = labelValue();
      if (!value) return value.error();
      if (!out.emplace(label, std::move(*value)).second) return "label " + std::string(label) + " given twice";
      skipBlanks();
      if (peek() == ',') {
        ++at_;
        skipBlanks();
      } else if (peek() != '}') {
        return std::string("expected ',' or '}' after a label");
      }
    }
    ++at_;
    return std::nullopt;
  }

  // Reads the whole line first and then holds it against the current family. The sample is stored
  // as the last step, so a refused one never reaches the family.
  std::optional<std::string> sample() {
    Sample s;
    s.name = std::string(name(true));
    if (s.name.empty()) return std::string("bad metric name");
    bool blank = skipBlanks();
    if (peek() == '{') {
      if (auto err = labels(s.labels)) return err;
      // Measured anew, because a blank before '{' does not set off the value: x {a="1"}5 is
      // refused.
      blank = skipBlanks();
    }
    if (!blank) return std::string("no blank before the value");
    auto value = parseFloat(word());
    if (!value) return std::string("bad value");
    s.value = *value;
    if (skipBlanks() && !atEnd()) {
      std::string_view stamp = word();
      int64_t t = 0;
      auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), t);
      // A stamp too large for int64_t shows in ec, trailing text such as the .5 of 12.5 in `end`.
      if (ec != std::errc() || end != stamp.data() + stamp.size()) return std::string("bad timestamp");
      s.timestamp = t;
      skipBlanks();
    }
    if (!atEnd()) return std::string("text after the sample");

    if (current_ != kNone && scrape_.families[current_].type.empty()) {
      return "sample " + s.name + " before the TYPE line of family " + scrape_.families[current_].name;
    }
    if (current_ == kNone || !belongs(scrape_.families[current_], s.name)) {
      // The sample is refused either way; the loop picks the message, telling a return to an
      // earlier family from a name that was never declared.
      for (size_t i = 0; i < scrape_.families.size(); ++i) {
        if (i != current_ && belongs(scrape_.families[i], s.name)) {
          return "samples of family " + scrape_.families[i].name + " are not contiguous";
        }
      }
      return "sample " + s.name + " has no TYPE line before it";
    }
    Family& family = scrape_.families[current_];
    State& state = states_[current_];
    state.hasSamples = true;

    const bool bucket = family.type == "histogram" && s.name == family.name + "_bucket";
    if (bucket && !s.labels.contains("le")) return std::string("bucket without le label");
    if (!bucket && family.type == "histogram" && s.labels.contains("le")) return "le label on " + s.name;
    // checkHistogram dereferences the same parse without a test of its own.
    if (bucket && !parseFloat(s.labels["le"])) return std::string("le is not a number");
    // Written as a negation so that NaN, for which >= is false, is refused too.
    if (family.type == "counter" && !(s.value >= 0)) return std::string("counter below 0 or NaN");
    // Compares label text, so buckets le="1" and le="1.0" both pass here; checkHistogram then
    // refuses them because 1 < 1 is false.
    if (!state.series.emplace(s.name, s.labels).second) return "second sample with labels " + describe(s.labels);
    family.samples.push_back(std::move(s));
    return std::nullopt;
  }

  // Groups the samples into series, one per label set without le, then checks each series. A
  // histogram without samples passes, having no series.
  static std::optional<std::string> checkHistogram(const Family& f) {
    struct Series {
      std::vector<std::pair<double, double>> buckets;  // le, count
      std::optional<double> sum, count;
    };
    std::vector<std::pair<LabelMap, Series>> all;
    // The returned reference lasts until the next call, since emplace_back may move the elements.
    // Labels come in by value, so erasing le leaves the sample as it was.
    auto seriesOf = [&all](LabelMap labels) -> Series& {
      labels.erase("le");
      for (auto& [l, s] : all) {
        if (l == labels) return s;
      }
      return all.emplace_back(std::move(labels), Series{}).second;
    };
    for (const auto& s : f.samples) {
      Series& series = seriesOf(s.labels);
      if (s.name == f.name + "_bucket") {
        series.buckets.emplace_back(*parseFloat(s.labels.at("le")), s.value);
      } else if (s.name == f.name + "_sum") {
        series.sum = s.value;
      } else {
        series.count = s.value;
      }
    }
    for (const auto& [labels, s] : all) {
      const std::string where = "series " + describe(labels) + ": ";
      if (s.buckets.empty()) return where + "no buckets";
      for (size_t i = 0; i < s.buckets.size(); ++i) {
        if (!(s.buckets[i].second >= 0)) return where + "negative bucket count";
        // Buckets are kept in the order of the text, so unsorted ones are refused, not put in
        // order.
        if (i > 0 && !(s.buckets[i - 1].first < s.buckets[i].first)) return where + "le bounds do not increase";
        if (i > 0 && s.buckets[i - 1].second > s.buckets[i].second) return where + "bucket counts are not cumulative";
      }
      if (s.buckets.back().first != INFINITY) return where + "no +Inf bucket at the end";
      if (!s.count) return where + "no _count";
      if (*s.count != s.buckets.back().second) return where + "_count differs from the +Inf bucket";
      // _sum need only be present; its value is not checked, as negative observations can make it
      // negative.
      if (!s.sum) return where + "no _sum";
    }
    return std::nullopt;
  }

  // Views into the caller's text, which must outlive Run; the result holds its own copies.
  std::string_view text_;
  std::string_view line_;
  size_t at_ = 0;
  size_t lineNo_ = 0;
  size_t current_ = kNone;
  Scrape scrape_;
  std::vector<State> states_;
};

}  // namespace detail

// Parses a whole exposition; the error names the line and the fault.
inline std::expected<Scrape, std::string> Parse(std::string_view text) { return detail::Parser(text).Run(); }

}  // namespace velmaro::testsupport::prometheus
