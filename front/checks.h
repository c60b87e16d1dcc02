// What the checking commands (test, lint, format, fuzz, crosscheck, bench)
// share beyond front.h, and the parts of them their tests reach.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "front/front.h"

namespace front {

// A line of progress on standard error, rewritten in place while that is a
// terminal; nothing at all in a pipe or a file, so that logs stay short.
class Progress {
 public:
  explicit Progress(Context& c) : c_(c) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { end(); }
  void show(const std::string& line);
  // Takes the line away for other output; the next show() puts it back.
  void clear();
  // Leaves the last line shown and ends it.
  void end();

 private:
  Context& c_;
  bool shown_ = false;
};

// What a ctest run's output says: how many tests passed and which failed;
// `found` is false when it has no summary (ctest did not get that far).
struct TestSummary {
  bool found = false;
  size_t passed = 0;
  std::vector<std::string> failed;
};
TestSummary ctest_summary(const std::string& output);

// The one line for a ctest run, "host tests: 497 passed, 2 failed: X, Y".
std::string summary_line(const TestSummary& s);

// The findings of one clang-tidy run's LOG not in SAID yet (each its first
// line and its notes), which it adds to SAID: a header's finding comes from
// every file that includes it, and is said once. The tool's own lines
// ("Error while processing", "N warnings generated.") are dropped.
std::string new_tidy_findings(const std::string& log, std::set<std::string>& said);

// The tracked C++ sources and headers, from the top: what lint checks the
// format of and format mends.
std::vector<std::string> formatted_files(Context& c);

}  // namespace front
