// The cross-check: replays inputs on two back ends and compares what they
// show. By default the host build of the image against its chip image on the
// simulated board's ARM core (armcore/flashed_image.h): both run on the same
// board models with the same board time, so their event logs (every byte on
// either link and every LED edge, each at its board time in cycles) and how
// the runs ended must be equal, exactly. With --chip-timing, the chip image
// on the ARM core with instant timing against the chip's own
// (armcore::Timing): the bytes and their order, whatever their board times,
// which differ by design.
//
//   crosscheck IMAGE [--chip-timing] [--inputs N] [--skip N] [--seconds S]
//              [--random-seconds S] [--seed N] [--script FILE]... [--corpus DIR]
//              [--findings DIR] [--out DIR] [--workers K] [--keep-going]
//              [--shrink-seconds S]
//
// Inputs: the scripts given, the fuzz corpus's files (sorted by name), the
// fuzzers' findings for IMAGE in --findings DIR (IMAGE-*), the fuzz seeds, then random sessions
// (crosscheck/crosscheck_input.h): N of them after the first --skip (1000), or as many as S wall
// seconds allow, or all but the random ones and then random ones for --random-seconds. K worker
// processes run them (K: one a processor): each runs both sides of an input and sends back only a
// difference. A difference is written to DIR as a script with both runs' outputs, and the command
// exits 1; 0 when all agree.
//
// With --chip-timing an input whose bytes differ is one where the firmware's
// behaviour depends on its own speed (a key in the last cycles of a pause):
// the images have such edges by design, so each is listed and written, the
// run goes on, and the command exits 0. An input whose runs end otherwise (one
// parks in a handler or outlasts --max-time) or do not finish is a failure:
// exit 1.
//
// This file is the command line and the run; how two runs part and what is
// said of it is crosscheck/judging.h, the worker processes crosscheck/worker_pool.h.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "armcore/flashed_image.h"
#include "crosscheck/crosscheck_input.h"
#include "crosscheck/judging.h"
#include "crosscheck/worker_pool.h"
#include "fuzzharness/fuzz_session.h"
#include "hostio/read_file.h"
#include "hostio/write_all.h"
#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/sim_script_board.h"
#include "simboard/session.h"

namespace {

using crosscheck::flush_stdout;
using crosscheck::Input;
using crosscheck::Outcome;
using crosscheck::Reply;
using crosscheck::Runs;
using crosscheck::Sides;
using crosscheck::Worker;
using crosscheck::WorkerPool;

constexpr int kExitDifference = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotRun = 3;  // an image or a worker could not be started
constexpr double kMaxTime = 600;   // board seconds, as the runners' --max-time
// Wall time that one input's two runs on the ARM core's worker may take: they
// take milliseconds; a run that does not end is a finding of its own.
constexpr double kArmWallLimit = 60;

// Limits of the options: beyond them a count is refused, not cut.
constexpr uint64_t kMaxInputs = 1'000'000'000'000, kMaxWorkers = 1000;
constexpr double kMaxSeconds = 1e7;

const char kUsage[] =
    "usage: crosscheck IMAGE [--chip-timing] [--inputs N] [--skip N] [--seconds S]\n"
    "                  [--random-seconds S] [--seed N] [--script FILE]... [--corpus DIR]\n"
    "                  [--findings DIR] [--out DIR] [--workers K] [--keep-going]\n"
    "                  [--shrink-seconds S] [--progress-seconds S]\n"
    "  the host build against the chip image on the ARM core (build/tm4c123, or\n"
    "  $PHS_CHIP_DIR); with --chip-timing the ARM core's instant timing against the chip's\n";

struct Options {
  std::string image, corpus, findings, out = "build/crosscheck";
  std::vector<std::string> scripts;  // inputs ahead of the corpus
  uint64_t inputs = 0;  // 0: 1000, or without limit when --seconds or --random-seconds is given
  uint64_t skip = 0;    // inputs passed over at the start
  double seconds = 0;   // 0: no limit
  double random_seconds = 0;  // 0: no limit on the random inputs alone
  uint64_t seed = 1;
  unsigned workers = 0;  // 0: one a processor
  bool keep_going = false;
  double shrink_seconds = 60;    // wall time to shorten the first difference
  double progress_seconds = 60;  // between lines of progress on stderr
  bool chip_timing = false;      // the ARM core's two timings against each other
};

// Each comparison's two back ends, by name.
constexpr Sides kArmSides{"host build", "ARM core", "host", "arm"};
constexpr Sides kChipSides{"instant timing", "chip timing", "instant", "chip"};

// --- A run -------------------------------------------------------------------------------

std::string end_text(int status, const std::string& parked_in, const std::string& unsupported) {
  if (status == runner::kExitParked) return "parked in " + parked_in;
  if (status == runner::kExitUnsupported) return "unsupported " + unsupported;
  if (status == runner::kExitLockup) return "lockup";
  if (status == runner::kExitMaxTime) return "max-time";
  return "idle";
}

// Plays the input as phsim plays a script with --max-time kMaxTime, on the
// image's host build or on its chip image, with the board's event log.
Outcome run_simulated(sim::LoadedImage& image, const Input& input) {
  sim::Session session(image);
  runner::SimScriptBoard board(session);
  const int status = runner::play_script(board, input, kMaxTime);
  return {session.output(sim::Link::Operator), session.output(sim::Link::Sensor), session.flashes(),
          end_text(status, session.board().parked_report(), session.board().unsupported_text()),
          session.board().events()};
}

// --- The run -----------------------------------------------------------------------------

struct Case {
  std::string origin;  // "corpus FILE", "seed N" or "random N"
  Input input;
};

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

// A directory's regular files whose names start with `prefix`, sorted.
std::vector<std::filesystem::path> files_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_directory(dir, error)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The scripts given, the corpus's files, the fuzzers' findings for the image
// and the seeds, in that order, each input once.
std::vector<Case> fixed_cases(const Options& o) {
  std::vector<Case> cases;
  for (const std::string& path : o.scripts) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    cases.push_back({"script " + path, runner::parse_script(in)});
  }
  for (const auto& f : files_in(o.corpus, ""))
    cases.push_back({"corpus " + f.filename().string(),
                     crosscheck::from_fuzz(hostio::read_file(f).value_or(""))});
  // libFuzzer names an input that broke a property IMAGE-crash-..., and so on.
  for (const auto& f : files_in(o.findings, o.image + "-"))
    cases.push_back({"finding " + f.filename().string(),
                     crosscheck::from_fuzz(hostio::read_file(f).value_or(""))});
  const std::vector<std::string> seeds = fuzz::seeds(o.image);
  for (size_t i = 0; i < seeds.size(); ++i)
    cases.push_back({"seed " + std::to_string(i), crosscheck::from_fuzz(seeds[i])});
  // The fuzzer writes the seeds into its corpus: each input runs once.
  std::set<std::string> seen;
  std::erase_if(cases, [&seen](const Case& c) {
    return !seen.insert(crosscheck::to_script(c.input, "")).second;
  });
  return cases;
}

struct Difference {
  uint64_t index;
  std::string origin;
  Input input;
  Runs runs;
  std::string name_suffix;  // of its files
};

class Run {
 public:
  explicit Run(const Options& o)
      : o_(o),
        sides_(o.chip_timing ? kChipSides : kArmSides),
        match_(o.chip_timing ? crosscheck::Match::InOrder : crosscheck::Match::Exactly),
        fixed_(fixed_cases(o)),
        random_(o.image, o.seed) {}

  int go() {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = o_.seconds > 0 ? began + duration(o_.seconds) : kNever;
    const uint64_t wanted = std::clamp<uint64_t>(o_.inputs, 1, std::max(1u, o_.workers));
    WorkerPool workers(wanted, [this] { return new_worker(); });
    std::printf("crosscheck %s: %s, %zu worker%s; %s\n", o_.image.c_str(),
                o_.chip_timing ? "the ARM core's instant timing against the chip's"
                               : "the host build against the ARM core",
                workers.size(), workers.size() == 1 ? "" : "s", plan().c_str());
    flush_stdout();
    uint64_t next = o_.skip;
    // Whether input `next` is to be run: each is asked for once, none after
    // the time is up, none after a difference unless --keep-going.
    auto more = [&](std::chrono::steady_clock::time_point now) {
      return next < o_.skip + o_.inputs && (!first_ || o_.keep_going) && now < deadline &&
             (next < fixed_.size() || now < random_deadline_);
    };
    auto next_progress = began + duration(o_.progress_seconds);
    const WorkerPool::Hooks hooks{
        .next = [&](std::chrono::steady_clock::time_point now) -> std::optional<WorkerPool::Job> {
          if (!more(now)) return std::nullopt;
          return job(next++);
        },
        .done = [this](uint64_t index, const Reply& reply) { judge(index, reply); },
        // --seconds bounds the run: what is still under way is left unjudged.
        .abandoned = [this](uint64_t) { ++left_; },
        .waited =
            [&] {
              if (std::chrono::steady_clock::now() < next_progress) return;
              next_progress += duration(o_.progress_seconds);
              std::fprintf(stderr, "crosscheck %s: %llu inputs, %.1f a second, %llu differ\n",
                           o_.image.c_str(), static_cast<unsigned long long>(done_),
                           static_cast<double>(done_) / seconds_since(began),
                           static_cast<unsigned long long>(differing_));
            },
    };
    workers.run(hooks, deadline);
    const double wall = seconds_since(began);
    if (o_.chip_timing) {
      workers.stop();
      return chip_timing_report(wall);
    }
    const auto agree = static_cast<unsigned long long>(done_ - differing_);
    std::printf("crosscheck %s: %llu inputs in %.1f s (%.1f a second): %llu agree, %llu differ\n",
                o_.image.c_str(), static_cast<unsigned long long>(done_), wall,
                static_cast<double>(done_) / wall, agree,
                static_cast<unsigned long long>(differing_));
    if (left_ > 0)
      std::printf("  %llu more under way when the time was up, left unjudged\n",
                  static_cast<unsigned long long>(left_));
    if (!first_) return 0;
    workers.stop();
    std::printf("  first difference: %s, %s\n", first_->origin.c_str(), write(*first_).c_str());
    std::fputs(crosscheck::describe(sides_, first_->runs).c_str(), stdout);
    if (o_.shrink_seconds > 0) {
      WorkerPool w(1, [this] { return new_worker(); });
      show_shortened(*first_, w, std::chrono::steady_clock::now() + duration(o_.shrink_seconds));
    }
    return kExitDifference;
  }

 private:
  static constexpr uint64_t kWrittenDifferences = 20;  // scripts written in one run, at most
  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();

  // What the run is to take, said before it starts: how many of the
  // inputs from the corpus, the findings and the seeds fall in its range,
  // and how many random ones come after them, by count or by time.
  std::string plan() const {
    const auto count = [](uint64_t n, const char* one, const char* many) {
      return std::to_string(n) + (n == 1 ? one : many);
    };
    const auto seconds = [](double s) {
      std::ostringstream text;
      text << s << " s";
      return text.str();
    };
    const uint64_t fixed = fixed_.size();
    const bool counted = o_.inputs <= kMaxInputs;
    const uint64_t first = o_.skip;
    const uint64_t end = counted ? first + o_.inputs : UINT64_MAX;
    const uint64_t taken = first < fixed ? std::min(end, fixed) - first : 0;
    const uint64_t random = end - std::min(end, std::max(first, fixed));
    std::string from_fixed;
    if (taken > 0) {
      from_fixed = taken == fixed ? "the " : std::to_string(taken) + " of the ";
      from_fixed += std::to_string(fixed) + " from ";
      if (!o_.scripts.empty()) from_fixed += "the scripts, ";
      from_fixed += "the corpus, the findings and the seeds";
    }
    std::string from_random;
    if (random > 0) {
      from_random = counted ? count(random, " random one", " random ones") : "random ones";
      if (o_.random_seconds > 0) from_random += " for " + seconds(o_.random_seconds);
    }
    std::string text = counted ? count(o_.inputs, " input", " inputs") : "inputs";
    if (first > 0) text += " after the first " + std::to_string(first);
    if (o_.seconds > 0)
      text += counted ? ", or as many as " + seconds(o_.seconds) + " allow"
                      : " for " + seconds(o_.seconds);
    text += ": " + from_fixed + (taken > 0 && random > 0 ? ", then " : "") + from_random;
    return text;
  }

  static std::chrono::steady_clock::duration duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  // Input `index` for a worker.
  WorkerPool::Job job(uint64_t index) {
    if (index >= fixed_.size() && o_.random_seconds > 0 && random_deadline_ == kNever)
      random_deadline_ = std::chrono::steady_clock::now() + duration(o_.random_seconds);
    return {index, crosscheck::to_script(make(index).input, ""), kArmWallLimit};
  }

  // The input as its script gives it back, so that both runs and the
  // script written agree to the nanosecond.
  Case make(uint64_t index) const {
    Case c;
    if (index < fixed_.size()) {
      c = fixed_[index];
    } else {
      const uint64_t n = index - fixed_.size();
      c = {"random " + std::to_string(n) + " (seed " + std::to_string(o_.seed) + ")",
           random_.make(n)};
    }
    c.input = reparsed(c.input);
    return c;
  }

  static Input reparsed(const Input& input) {
    std::istringstream script(crosscheck::to_script(input, ""));
    return runner::parse_script(script);
  }

  // Both runs of an input, from a worker's reply; `limit` is the wall time
  // the worker had.
  Runs runs_of(const Reply& reply, double limit) const {
    Runs r;
    const bool ran = reply.status == Reply::Status::Ran && !reply.overran;
    if (reply.overran) {
      r.failure =
          "they did not end within " + std::to_string(static_cast<int>(limit)) + " s of wall time";
    } else if (!ran) {
      r.failure = reply.error;
    } else if (reply.outcomes.size() == 2) {
      r.first = reply.outcomes[0];
      r.second = reply.outcomes[1];
    } else if (!reply.outcomes.empty()) {
      r.failure = "the worker sent one outcome";
    }
    r.match = match_;
    return r;
  }

  // Whether the input still shows a difference of the same kind as `d`'s;
  // `d` gets both runs when it does.
  bool still_differs(WorkerPool& w, const Input& input, Difference& d) {
    Runs r = runs_of(w.run_one(crosscheck::to_script(input, ""), kArmWallLimit), kArmWallLimit);
    if (!r.differ() || crosscheck::difference_kind(r) != crosscheck::difference_kind(d.runs))
      return false;
    d.runs = std::move(r);
    return true;
  }

  // The difference with steps of its input dropped while the difference
  // stays, run on `w`, until `give_up`.
  Difference shrunk(const Difference& original, WorkerPool& w,
                    std::chrono::steady_clock::time_point give_up) {
    Difference d = original;
    d.input = crosscheck::shortened(
        d.input, [&](const Input& input) { return still_differs(w, input, d); }, give_up);
    return d;
  }

  // Shortens the difference until `give_up`, and when steps went writes and
  // says what is left.
  void show_shortened(const Difference& original, WorkerPool& w,
                      std::chrono::steady_clock::time_point give_up) {
    Difference d = shrunk(original, w, give_up);
    if (d.input.size() >= original.input.size()) return;
    d.origin += ", shortened from " + std::to_string(original.input.size()) + " steps";
    d.name_suffix = "-short";
    std::printf("  shortened to %zu steps: %s\n", d.input.size(), write(d).c_str());
    std::fputs(crosscheck::describe(sides_, d.runs).c_str(), stdout);
  }

  // Against the chip's timing: each input that differs, in the order of the
  // inputs, the lowest-numbered written with both runs and shortened while
  // --shrink-seconds lasts, the rest named; then the first failure, and last
  // the counts. Failures alone make the status.
  int chip_timing_report(double wall) {
    WorkerPool w(1, [this] { return new_worker(); });
    const auto give_up = std::chrono::steady_clock::now() + duration(o_.shrink_seconds);
    std::sort(differing_inputs_.begin(), differing_inputs_.end());
    for (const auto& [index, origin, parts] : differing_inputs_) {
      const auto written = written_.find(index);
      if (written == written_.end()) {
        std::printf("differs: %s (input %llu): %s\n", origin.c_str(),
                    static_cast<unsigned long long>(index), parts.c_str());
        continue;
      }
      const Difference& d = written->second;
      std::printf("differs: %s, %s: %s\n", origin.c_str(), write(d).c_str(), parts.c_str());
      std::fputs(crosscheck::describe(sides_, d.runs).c_str(), stdout);
      if (o_.shrink_seconds > 0 && std::chrono::steady_clock::now() < give_up)
        show_shortened(d, w, give_up);
      flush_stdout();
    }
    if (first_) {
      std::printf("  first failure: %s, %s\n", first_->origin.c_str(), write(*first_).c_str());
      std::fputs(crosscheck::describe(sides_, first_->runs).c_str(), stdout);
      if (o_.shrink_seconds > 0 && std::chrono::steady_clock::now() < give_up)
        show_shortened(*first_, w, give_up);
    }
    if (left_ > 0)
      std::printf("  %llu more under way when the time was up, left unjudged\n",
                  static_cast<unsigned long long>(left_));
    std::printf(
        "crosscheck %s: %llu inputs in %.1f s (%.1f a second), instant timing against the "
        "chip's: %llu alike, %llu differ in their bytes or order, %llu failed\n",
        o_.image.c_str(), static_cast<unsigned long long>(done_), wall,
        static_cast<double>(done_) / wall,
        static_cast<unsigned long long>(done_ - differing_ - failed_),
        static_cast<unsigned long long>(differing_), static_cast<unsigned long long>(failed_));
    return first_ ? kExitDifference : 0;
  }

  std::unique_ptr<Worker> new_worker() {
    return std::make_unique<Worker>([this](int in, int out) { serve_arm(in, out); });
  }

  // A worker: the image's host build and its chip
  // image, or with --chip-timing the chip image with instant timing and with
  // the chip's, each loaded once and put back to reset for every run; it
  // sends both runs back only when they differ.
  void serve_arm(int in, int out) const {
    std::unique_ptr<sim::LoadedImage> first, second;
    std::string cannot;
    try {
      if (o_.chip_timing) {
        first = std::make_unique<armcore::FlashedImage>(o_.image, armcore::Timing::Instant);
        second = std::make_unique<armcore::FlashedImage>(o_.image, armcore::Timing::Chip);
      } else {
        first = std::make_unique<sim::Image>(o_.image);
        second = std::make_unique<armcore::FlashedImage>(o_.image);
      }
    } catch (const std::exception& e) {
      cannot = e.what();
    }
    crosscheck::serve(in, out, [&](const Input& input) {
      Reply r;
      if (!cannot.empty()) {
        r.status = Reply::Status::CannotStart;
        r.error = cannot;
        return r;
      }
      Outcome a = run_simulated(*first, input);
      Outcome b = run_simulated(*second, input);
      r.status = Reply::Status::Ran;
      if (!crosscheck::alike(a, b, match_) || a.unsupported() || b.unsupported()) {
        r.outcomes.push_back(std::move(a));
        r.outcomes.push_back(std::move(b));
      }
      return r;
    });
  }

  void judge(uint64_t index, const Reply& reply) {
    ++done_;
    Runs runs = runs_of(reply, kArmWallLimit);
    if (!runs.differ()) return;
    const Case c = make(index);
    Difference d{index, c.origin, c.input, std::move(runs), {}};
    // Against the chip's timing a run that ends as the other does is listed,
    // not failed; the lowest-numbered are kept to be written at the end.
    if (o_.chip_timing && d.runs.failure.empty() && d.runs.first.end == d.runs.second.end) {
      ++differing_;
      differing_inputs_.push_back({index, c.origin, crosscheck::parts_differing(d.runs)});
      written_.emplace(index, std::move(d));
      if (written_.size() > kWrittenDifferences) written_.erase(std::prev(written_.end()));
      return;
    }
    uint64_t& count = o_.chip_timing ? failed_ : differing_;
    ++count;
    if (count <= kWrittenDifferences) {
      std::printf("%s: %s, %s\n", o_.chip_timing ? "fails" : "differs", c.origin.c_str(),
                  write(d).c_str());
      std::fputs(crosscheck::describe(sides_, d.runs).c_str(), stdout);
      flush_stdout();
    }
    if (!first_ || index < first_->index) first_ = std::move(d);
  }

  // IMAGE-N, or IMAGE-chip-N against the chip's timing, beside the other
  // comparisons' files.
  std::string base_of(const Difference& d) const {
    return o_.out + "/" + o_.image + (o_.chip_timing ? "-chip-" : "-") + std::to_string(d.index) +
           d.name_suffix;
  }

  // Writes the script and both runs' outputs; returns the script's path.
  std::string write(const Difference& d) const {
    std::filesystem::create_directories(o_.out);
    const std::string base = base_of(d);
    std::string script = base + ".txt";
    const std::string first = base + "." + sides_.first_file;
    const std::string second = base + "." + sides_.second_file;
    std::string header = "# crosscheck " + o_.image + ": " + d.origin + "; " +
                         (o_.chip_timing ? "the ARM core's instant timing and the chip's"
                                         : "the host build and the ARM core") +
                         " differ:\n" + crosscheck::describe(sides_, d.runs);
    // The debugger's way in: the ARM core's side, halted where the logs part.
    if (const auto at = crosscheck::first_parting_at(d.runs)) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "# first difference at board time %.9f s on the ARM core's %s timing\n",
                    static_cast<double>(*at) / sim::kClockHz, o_.chip_timing ? "chip" : "instant");
      header += line;
      header += "# debug: ./phstation debug " + o_.image + " --script " + script +
                " --stop-at-difference\n";
    }
    if (o_.chip_timing) {
      header += "# replay: ./phstation run " + o_.image + " --arm --timing instant --script " +
                script + " --log instant.log\n#         ./phstation run " + o_.image +
                " --arm --script " + script + " --log chip.log\n";
      if (d.runs.failure.empty())
        header += "# outputs: " + base + ".{instant,chip}.{operator,sensor,events}\n";
    } else {
      header += "# replay: ./phstation run " + o_.image + " --script " + script +
                " --log host.log\n#         ./phstation run " + o_.image +
                " --arm --timing instant --script " + script + " --log arm.log\n";
      if (d.runs.failure.empty())
        header += "# outputs: " + base + ".{host,arm}.{operator,sensor,events}\n";
    }
    bool written = write_file(script, crosscheck::to_script(d.input, header));
    if (d.runs.failure.empty()) {
      written &= write_file(first + ".operator", d.runs.first.operator_bytes);
      written &= write_file(first + ".sensor", d.runs.first.sensor_bytes);
      written &= write_file(second + ".operator", d.runs.second.operator_bytes);
      written &= write_file(second + ".sensor", d.runs.second.sensor_bytes);
      written &= write_file(first + ".events", crosscheck::log_text(d.runs.first));
      written &= write_file(second + ".events", crosscheck::log_text(d.runs.second));
    }
    if (!written) std::fprintf(stderr, "crosscheck: cannot write %s.*\n", base.c_str());
    return script;
  }

  const Options& o_;
  const Sides sides_;
  const crosscheck::Match match_;
  const std::vector<Case> fixed_;
  const crosscheck::Generator random_;

  std::chrono::steady_clock::time_point random_deadline_ = kNever;  // --random-seconds
  uint64_t done_ = 0, differing_ = 0, failed_ = 0, left_ = 0;
  // Against the chip's timing: each input that differs (its number, origin
  // and the parts that differ), and the lowest-numbered with both runs.
  struct Listed {
    uint64_t index;
    std::string origin, parts;
    bool operator<(const Listed& o) const { return index < o.index; }
  };
  std::vector<Listed> differing_inputs_;
  std::map<uint64_t, Difference> written_;
  std::optional<Difference> first_;  // the first difference; against the chip's timing, failure
};

// A decimal number of seconds from 0 to kMaxSeconds.
bool number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value >= 0 && value <= kMaxSeconds;
}

// A whole number from 0 to `max`, digits only.
bool whole(const char* text, uint64_t max, uint64_t& value) {
  if (*text == '\0') return false;
  value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    double v = 0;
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--keep-going") {
      o.keep_going = true;
    } else if (a == "--chip-timing") {
      o.chip_timing = true;
    } else if (a == "--corpus" || a == "--findings" || a == "--out") {
      const char* s = value();
      if (s == nullptr) return std::nullopt;
      (a == "--corpus" ? o.corpus : a == "--findings" ? o.findings : o.out) = s;
    } else if (a == "--script") {
      const char* s = value();
      if (s == nullptr) return std::nullopt;
      o.scripts.emplace_back(s);
    } else if (a == "--inputs" || a == "--seed" || a == "--workers" || a == "--skip") {
      const char* s = value();
      const uint64_t max = a == "--seed" ? UINT64_MAX : a == "--workers" ? kMaxWorkers : kMaxInputs;
      uint64_t n = 0;
      if (s == nullptr || !whole(s, max, n)) {
        std::fprintf(stderr, "crosscheck: %s %s: expected a whole number from 0 to %llu\n",
                     a.c_str(), s != nullptr ? s : "(missing)",
                     static_cast<unsigned long long>(max));
        return std::nullopt;
      }
      if (a == "--inputs") o.inputs = n;
      if (a == "--seed") o.seed = n;
      if (a == "--workers") o.workers = static_cast<unsigned>(n);
      if (a == "--skip") o.skip = n;
    } else if (a == "--seconds" || a == "--random-seconds" || a == "--shrink-seconds" ||
               a == "--progress-seconds") {
      const char* s = value();
      if (s == nullptr || !number(s, v)) {
        std::fprintf(stderr, "crosscheck: %s %s: expected seconds from 0 to %g\n", a.c_str(),
                     s != nullptr ? s : "(missing)", kMaxSeconds);
        return std::nullopt;
      }
      if (a == "--seconds") o.seconds = v;
      if (a == "--random-seconds") o.random_seconds = v;
      if (a == "--shrink-seconds") o.shrink_seconds = v;
      if (a == "--progress-seconds") o.progress_seconds = v;
    } else if (o.image.empty() && !a.starts_with("-")) {
      o.image = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.image.empty()) return std::nullopt;
  if (o.inputs == 0) o.inputs = o.seconds > 0 || o.random_seconds > 0 ? UINT64_MAX - o.skip : 1000;
  if (o.workers == 0) o.workers = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // A channel a worker closed shows as a failed write. SIGPIPE is a
  // valid signal, so this cannot fail.
  signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c)
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  try {
    Run run(*options);
    const int status = run.go();
    flush_stdout();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crosscheck: %s\n", e.what());
    return kExitCannotRun;
  }
}
