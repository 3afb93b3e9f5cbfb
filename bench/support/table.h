#pragma once

// The summary table bench/run prints. Given "--table", a bench adds to its
// usual output one line per figure of that table:
//
//   row<TAB>what<TAB>velmaro<TAB>reference<TAB>ratio<TAB>note
//
// and bench/run collects those lines from every bench into one table. Fields
// hold no tab, newline or '|' (the table is Markdown).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmaro::bench {

class TableRows {
 public:
  // Takes "--table" out of the command line, so the bench reads its own
  // arguments as before; on when it was there. Call after
  // CommandAfterDashes, so a "--table" meant for the command stays its own.
  static TableRows FromCommandLine(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--table") != 0) continue;
      std::copy(argv + i + 1, argv + argc, argv + i);
      argv[--argc] = nullptr;
      return TableRows(true);
    }
    return TableRows(false);
  }

  bool On() const { return on_; }

  void Add(std::string_view what, std::string_view velmaro, std::string_view reference, std::string_view ratio,
           std::string_view note) const {
    if (!on_) return;
    fmt::print("row\t{}\t{}\t{}\t{}\t{}\n", what, velmaro, reference, ratio, note);
    std::fflush(stdout);
  }

  // "1.234 ms", "0.85x": the forms the table's figures take.
  static std::string Ms(double ms) { return fmt::format("{:.3f} ms", ms); }
  static std::string Ratio(double value, double reference) {
    return reference > 0 ? fmt::format("{:.2f}x", value / reference) : "-";
  }

 private:
  explicit TableRows(bool on) : on_(on) {}

  bool on_;
};

}  // namespace velmaro::bench
