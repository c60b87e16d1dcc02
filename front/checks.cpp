// The commands that check the tree: test (its six steps, or the host tests
// alone), lint, format, fuzz, crosscheck and bench.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "front/checks.h"
#include "front/front.h"

namespace front {

void Progress::show(const std::string& line) {
  if (!c_.stderr_terminal) return;
  // ESC [ K erases the rest of the line, what a longer one before left.
  c_.err << "\r" << line << "\033[K" << std::flush;
  shown_ = true;
}

void Progress::clear() {
  if (shown_) c_.err << "\r\033[K" << std::flush;
  shown_ = false;
}

void Progress::end() {
  if (shown_) c_.err << "\n" << std::flush;
  shown_ = false;
}

namespace fs = std::filesystem;

namespace {

std::string relative(const Context& c, const std::string& path) {
  return path.starts_with(c.top + "/") ? path.substr(c.top.size() + 1) : path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// Refuses PHS_CROSSCHECK_WORKERS unless it is a whole number from 1 to 1000.
std::string crosscheck_workers(Context& c) {
  std::string workers = env_or("PHS_CROSSCHECK_WORKERS", "");
  static const std::regex good("[1-9][0-9]{0,2}|1000");
  if (!workers.empty() && !std::regex_match(workers, good))
    refuse(c, "crosscheck",
           "PHS_CROSSCHECK_WORKERS '" + workers + "': expected a whole number from 1 to 1000");
  return workers;
}

// Runs one image's fuzzer for SECONDS on its corpus: the seeds and whatever
// earlier runs added. An input that breaks a property lands in findings/.
Program fuzzer(Context& c, const std::string& image, const std::string& seconds) {
  const std::string corpus = c.fuzz_dir() + "/corpus/" + image;
  static constexpr const char* kScript =
      "\"$0\" \"$1\" \"$2\" && PHS_IMAGE_DIR=\"$3\" exec \"$4\" \"$2\" -max_total_time=\"$5\" "
      "-max_len=256 -timeout=10 -print_final_stats=1 -artifact_prefix=\"$6\"";
  return {{"sh", "-c", kScript, c.fuzz_dir() + "/tests/fuzz/write_fuzz_seeds", image, corpus,
           c.fuzz_dir() + "/images", c.fuzz_dir() + "/tests/fuzz/fuzz_" + image, seconds,
           c.fuzz_dir() + "/findings/" + image + "-"}};
}

void make_fuzz_dirs(Context& c, const std::string& image) {
  std::error_code error;
  fs::create_directories(c.fuzz_dir() + "/corpus/" + image, error);
  fs::create_directories(c.fuzz_dir() + "/findings", error);
}

// The fuzzers' findings for IMAGE, a path from the top each, sorted.
std::vector<std::string> image_findings(Context& c, const std::string& image) {
  std::vector<std::string> found;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator(c.fuzz_dir() + "/findings", error)) {
    if (e.path().filename().string().starts_with(image + "-"))
      found.push_back(relative(c, e.path().string()));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The last value of libFuzzer's final figure NAME in LOG.
std::string last_stat(const std::string& log, const std::string& name) {
  std::string value;
  for (const std::string& line : lines_of(log)) {
    if (!line.starts_with(name)) continue;
    value = line.substr(name.size());
    value.erase(0, value.find_first_not_of(' '));
  }
  return value;
}

// One line for a fuzzer's run: the inputs it ran and how many a second,
// and its findings that were not there before.
std::string fuzz_summary(Context& c, const std::string& image, long seconds, const std::string& log,
                         const std::vector<std::string>& before) {
  const std::string text = read_text(log);
  std::string inputs = last_stat(text, "stat::number_of_executed_units:");
  std::string rate = last_stat(text, "stat::average_exec_per_sec:");
  std::vector<std::string> fresh;
  for (const std::string& f : image_findings(c, image)) {
    if (std::find(before.begin(), before.end(), f) == before.end()) fresh.push_back(f);
  }
  std::string findings = "no findings";
  if (fresh.size() == 1) findings = "1 finding: " + fresh[0];
  if (fresh.size() > 1) findings = std::to_string(fresh.size()) + " findings: " + join(fresh);
  return "fuzz " + image + ": " + (inputs.empty() ? "?" : inputs) + " inputs in " +
         std::to_string(seconds) + " s (" + (rate.empty() ? "?" : rate) + " a second), " + findings;
}

std::string tail(const std::string& text, size_t n) {
  std::vector<std::string> lines = lines_of(text);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return join(lines, "\n") + (lines.empty() ? "" : "\n");
}

// Whether a started process has not yet ended (it is not reaped here).
bool running(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Waits for the started PIDS while any runs, calling TICK each second on a
// terminal (for a line of progress); their exit statuses, -1 for one that
// did not start or that a signal ended.
std::vector<int> wait_all(Context& c, const std::vector<pid_t>& pids,
                          const std::function<void()>& tick) {
  for (;;) {
    bool any = false;
    for (pid_t pid : pids) any = any || (pid > 0 && running(pid));
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (c.stderr_terminal) tick();
  }
  std::vector<int> statuses;
  statuses.reserve(pids.size());
  for (pid_t pid : pids) statuses.push_back(pid < 0 ? -1 : c.host.wait(pid));
  return statuses;
}

// Runs P; on a terminal it is started and TICK called each second while it
// runs, in a pipe it is just run.
int run_showing(Context& c, const Program& p, const std::function<void()>& tick) {
  if (!c.stderr_terminal) return c.host.run(p);
  return wait_all(c, {c.host.start(p)}, tick)[0];
}

std::string seconds_of(double start, long total) {
  return concat(std::to_string(std::lround(now_seconds() - start)), " of ", std::to_string(total),
                " s");
}

// What a progress line shows of runs made at once, one an image: " IMAGE N"
// for each, N the last count PATTERN's first group finds in its log.
std::string counts_of(Context& c, const std::function<std::string(const std::string&)>& log_of,
                      const std::regex& pattern) {
  std::string text;
  for (const Image& image : c.images) {
    std::string n = "0";
    for (const std::string& line : lines_of(read_text(log_of(image.name)))) {
      std::smatch m;
      if (std::regex_search(line, m, pattern)) n = m.str(1);
    }
    text += " " + image.name + " " + n;
  }
  return text;
}

// Every image's fuzzer at once, each for SECONDS; one line of figures each,
// and on a terminal a line of progress: the seconds gone and each image's
// inputs so far.
int fuzz_all(Context& c, long seconds) {
  c.out << "fuzz: each image's fuzzer for " << seconds
        << " s, all at once (logs: build/fuzz/IMAGE.log)" << std::endl;
  const double start = now_seconds();
  std::vector<pid_t> pids;
  std::vector<std::vector<std::string>> before;
  for (const Image& image : c.images) {
    make_fuzz_dirs(c, image.name);
    before.push_back(image_findings(c, image.name));
    Program p = fuzzer(c, image.name, std::to_string(seconds));
    const std::string log = c.fuzz_dir() + "/" + image.name + ".log";
    p.redirects = {hostio::Redirect(0, "/dev/null"), hostio::Redirect(1, log),
                   hostio::Redirect(2, 1)};
    pids.push_back(c.host.start(p));
  }
  Progress progress(c);
  const std::vector<int> statuses = wait_all(c, pids, [&] {
    static const std::regex inputs("^#([0-9]+)");
    progress.show("fuzz: " + seconds_of(start, seconds) + ":" +
                  counts_of(
                      c,
                      [&](const std::string& image) { return c.fuzz_dir() + "/" + image + ".log"; },
                      inputs) +
                  " inputs");
  });
  progress.clear();
  int failed = 0;
  for (size_t i = 0; i < c.images.size(); ++i) {
    const std::string& image = c.images[i].name;
    const std::string log = c.fuzz_dir() + "/" + image + ".log";
    if (statuses[i] != 0) {
      c.err << "fuzz " << image << ": FAILED; the input is in " << c.fuzz_dir()
            << "/findings/, the log says:\n"
            << tail(read_text(log), 40);
      failed = 1;
    }
    c.out << fuzz_summary(c, image, std::lround(now_seconds() - start), log, before[i])
          << std::endl;
  }
  return failed;
}

// What the cross-check runs: the chip images for the ARM core and the tool.
void build_crosscheck(Context& c) {
  build_chip(c, {}, true);
  build_host(c, {"crosscheck"}, true);
}

// One image's cross-check: the host build against the ARM core; ARGS go to
// the tool (--inputs N, --random-seconds S, --chip-timing, ...).
Program crosscheck(Context& c, const std::string& image, const std::string& workers,
                   const Args& args) {
  Program p{{c.host_dir() + "/crosscheck", image, "--corpus", c.fuzz_dir() + "/corpus/" + image,
             "--findings", c.fuzz_dir() + "/findings", "--out", c.build("crosscheck"), "--seed",
             env_or("PHS_CROSSCHECK_SEED", "1")}};
  if (std::string seed = env_or("PHS_CROSSCHECK_SEED", ""); seed.empty()) p.args.back() = "1";
  if (!workers.empty()) p.args.insert(p.args.end(), {"--workers", workers});
  p.args.insert(p.args.end(), args.begin(), args.end());
  return p;
}

// Every image's cross-check at once: each its fuzz corpus and the seeds,
// then random inputs for SECONDS, on its share of the processors; on a
// terminal a line of progress, each image's inputs so far (the tool's line
// of progress each second, in its log).
int crosscheck_all(Context& c, long seconds) {
  const std::string share = std::to_string(std::max<size_t>(1, processors() / c.images.size()));
  std::error_code error;
  fs::create_directories(c.build("crosscheck"), error);
  c.out << "crosscheck: each image's host build against its chip image on the ARM core: the "
           "corpus, the seeds and "
        << seconds << " s of random inputs, all at once (logs: build/crosscheck/IMAGE.arm.log)"
        << std::endl;
  const double start = now_seconds();
  std::vector<pid_t> pids;
  for (const Image& image : c.images) {
    Args tool = {"--random-seconds", std::to_string(seconds)};
    if (c.stderr_terminal) tool.insert(tool.end(), {"--progress-seconds", "1"});
    Program p = crosscheck(c, image.name, share, tool);
    p.redirects = {hostio::Redirect(0, "/dev/null"),
                   hostio::Redirect(1, c.build("crosscheck/" + image.name + ".arm.log")),
                   hostio::Redirect(2, 1)};
    pids.push_back(c.host.start(p));
  }
  static const std::regex progress_line("^crosscheck [^ ]+: ([0-9]+) inputs, ");
  Progress progress(c);
  const std::vector<int> statuses = wait_all(c, pids, [&] {
    progress.show(
        "crosscheck: " + seconds_of(start, seconds) + ":" +
        counts_of(
            c,
            [&](const std::string& image) { return c.build("crosscheck/" + image + ".arm.log"); },
            progress_line) +
        " inputs");
  });
  progress.clear();
  int failed = 0;
  for (size_t i = 0; i < c.images.size(); ++i) {
    const std::string& image = c.images[i].name;
    const std::string log = read_text(c.build("crosscheck/" + image + ".arm.log"));
    if (statuses[i] == 0) {
      const std::regex summary("^crosscheck " + image + ": [0-9]+ inputs in");
      for (const std::string& line : lines_of(log)) {
        if (std::regex_search(line, summary)) c.out << line << "\n";
      }
    } else {
      std::string kept;
      for (const std::string& line : lines_of(log)) {
        if (!line.starts_with("differs: ") && !line.starts_with("#") &&
            !std::regex_search(line, progress_line))
          kept += line + "\n";
      }
      c.err << "crosscheck " << image << ": FAILED; the log says:\n" << tail(kept, 20);
      failed = 1;
    }
  }
  c.out.flush();
  return failed;
}

// IMAGE and at most one whole number, as fuzz and crosscheck take them.
void image_and_count(Context& c, std::string_view command, std::string_view what, const Args& args,
                     std::string& image, std::string& count) {
  for (const std::string& a : args) {
    if (a.starts_with("-")) refuse(c, command, "unknown option '" + a + "'");
    if (image.empty()) {
      image = a;
      check_image(c, command, image);
    } else if (count.empty()) {
      check_count(c, command, what, a);
      count = a;
    } else {
      refuse(c, command, "stray argument '" + a + "'");
    }
  }
  if (image.empty()) refuse(c, command, "IMAGE missing (one of: " + image_names(c) + ")");
}

}  // namespace

int cmd_fuzz(Context& c, const Args& args) {
  if (asks_help(c, "fuzz", args)) return 0;
  std::string image, count;
  image_and_count(c, "fuzz", "SECONDS", args, image, count);
  lock_build_tree(c);
  say_building(c, "the fuzzers (build/fuzz)");
  build_fuzz(c, true);
  say_built(c);
  unlock_build_tree();
  const std::string log = c.fuzz_dir() + "/" + image + ".log";
  const std::vector<std::string> before = image_findings(c, image);
  const double start = now_seconds();
  make_fuzz_dirs(c, image);
  // libFuzzer's lines go to the terminal as they come, and to the log.
  Program p = fuzzer(c, image, count.empty() ? "600" : count);
  p.args[2] = "{ " + p.args[2] + "; } 2>&1 | tee \"$7\" >&2";
  p.args.push_back(log);
  p.args[2] = "set -o pipefail 2>/dev/null; " + p.args[2];
  p.args[0] = "bash";
  const int status = c.host.run(p);
  c.out << fuzz_summary(c, image, std::lround(now_seconds() - start), log, before) << std::endl;
  return status == 0 ? 0 : kExitFailed;
}

int cmd_crosscheck(Context& c, const Args& args) {
  if (asks_help(c, "crosscheck", args)) return 0;
  bool chip = false;
  Args rest;
  for (const std::string& a : args) {
    if (a == "--qemu")
      refuse(c, "crosscheck",
             "--qemu: QEMU has no machine for the TM4C123; the cross-check runs the chip image "
             "on the simulated board's ARM core, against the host build (--chip-timing: against "
             "itself)");
    if (a == "--chip-timing") {
      chip = true;
    } else {
      rest.push_back(a);
    }
  }
  std::string image, count;
  image_and_count(c, "crosscheck", "INPUTS", rest, image, count);
  const std::string workers = crosscheck_workers(c);
  lock_build_tree(c);
  say_building(c, "the chip images and the cross-check (build/tm4c123, build/host)");
  build_crosscheck(c);
  say_built(c);
  unlock_build_tree();
  Args tool = {"--inputs", count.empty() ? "1000" : count};
  if (chip) tool.push_back("--chip-timing");
  const int status = c.host.run(crosscheck(c, image, workers, tool));
  return status < 0 ? kExitFailed : status;
}

namespace {

// The benchmark program P with a line of progress, which benchmark runs:
// its list first, then its output through a log (build/bench/bench.log),
// passed on as it comes; a result line starts with its benchmark's name.
int bench_showing(Context& c, const Program& p) {
  Program list = p;
  list.args.push_back("--benchmark_list_tests=true");
  list.redirects = {hostio::Redirect(2, "/dev/null")};
  std::string listed;
  c.host.capture(list, listed);
  const std::vector<std::string> names = lines_of(listed);
  const std::string log = c.bench_dir() + "/bench.log";
  Program logged = p;
  logged.redirects = {hostio::Redirect(1, log)};
  Progress progress(c);
  size_t passed_on = 0, done = 0;
  const auto pass_on = [&] {
    const std::string text = read_text(log);
    const size_t end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= passed_on) return;
    const std::string fresh = text.substr(passed_on, end + 1 - passed_on);
    passed_on = end + 1;
    progress.clear();
    c.out << fresh << std::flush;
    for (const std::string& line : lines_of(fresh)) {
      if (done < names.size() && line.starts_with(names[done] + " ")) ++done;
    }
  };
  const int status = run_showing(c, logged, [&] {
    pass_on();
    if (done < names.size())
      progress.show(concat("bench: ", std::to_string(done + 1), " of ",
                           std::to_string(names.size()), ", ", names[done]));
  });
  progress.clear();
  pass_on();
  const std::string text = read_text(log);
  if (text.size() > passed_on) c.out << text.substr(passed_on) << std::flush;
  return status;
}

}  // namespace

int cmd_bench(Context& c, const Args& args) {
  if (asks_help(c, "bench", args)) return 0;
  for (const std::string& a : args) {
    if (!a.starts_with("--benchmark_") && !a.starts_with("--v="))
      refuse(c, "bench",
             "'" + a + "' is not one of the benchmark program's options (--benchmark_...)");
  }
  lock_build_tree(c);
  say_building(c,
               "the benchmarks and what they time (build/bench, build/tm4c123, build/host, "
               "build/run, build/fuzz)");
  const std::vector<hostio::Redirect> quiet = {hostio::Redirect(1, "/dev/null")};
  for (const char* preset : {"bench"}) {
    build_step(c, {{"cmake", "--preset", preset}, quiet});
    build_step(c, {{"cmake", "--build", "--preset", preset}, quiet});
  }
  build_chip(c, {}, true);
  build_host(c, {"crosscheck"}, true);
  build_step(c, {{"cmake", "--preset", "run"}, quiet});
  build_step(c, {{"cmake", "--build", "--preset", "run"}, quiet});
  build_fuzz(c, true);
  say_built(c);
  unlock_build_tree();  // the overhead row runs ./phstation run itself, with nothing to build
  Program p{{c.bench_dir() + "/bench/sessions_bench"}, {}, {"PHS_BUILT_BY_CALLER=1"}};
  p.args.insert(p.args.end(), args.begin(), args.end());
  const int status = c.stderr_terminal ? bench_showing(c, p) : c.host.run(p);
  return status < 0 ? kExitFailed : status;
}

// What the last ctest run skipped, a line each with its reason, from ctest's
// log of every test's output: each GoogleTest skip (its message is the line
// after "FILE:LINE: Skipped").
std::vector<std::string> host_test_skips(const std::string& log) {
  std::vector<std::string> skips;
  static const std::regex test_line("^[0-9]+/[0-9]+ Test: (.*)$");
  static const std::regex skipped_line(":[0-9]+: Skipped$");
  std::string name;
  bool reason = false;
  for (const std::string& line : lines_of(log)) {
    std::smatch m;
    if (std::regex_match(line, m, test_line)) {
      name = m.str(1);
      const size_t param = name.find("  # GetParam() = ");
      if (param != std::string::npos) name.resize(param);
      reason = false;
      continue;
    }
    if (reason) {
      skips.push_back(name + ": " + (line.empty() ? "no reason given" : line));
      reason = false;
      continue;
    }
    if (std::regex_search(line, skipped_line)) {
      reason = true;
    }
  }
  return skips;
}

namespace {

// The tracked files matching the git patterns that are in the work tree.
std::vector<std::string> tracked_files(Context& c, const Args& patterns) {
  Program p{{"git", "-C", c.top, "ls-files", "--"}};
  p.args.insert(p.args.end(), patterns.begin(), patterns.end());
  std::string out;
  c.host.capture(p, out);
  std::vector<std::string> files;
  for (const std::string& f : lines_of(out)) {
    if (file_exists(c.top + "/" + f)) files.push_back(f);
  }
  return files;
}

// The tracked shell scripts: those named *.sh and the executables whose
// first line starts a shell (phstation, .ci/run).
std::vector<std::string> shell_scripts(Context& c) {
  static const std::regex shebang("^#!.*[/ ](ba|da)?sh( |$)");
  std::vector<std::string> scripts;
  for (const std::string& f : tracked_files(c, {})) {
    const std::string path = c.top + "/" + f;
    if (f.ends_with(".sh")) {
      scripts.push_back(f);
    } else if (access(path.c_str(), X_OK) == 0 && !is_dir(path)) {
      const std::string first = lines_of(read_text(path).substr(0, 200)).empty()
                                    ? std::string()
                                    : lines_of(read_text(path).substr(0, 200))[0];
      if (std::regex_search(first, shebang)) scripts.push_back(f);
    }
  }
  return scripts;
}

// Runs PROGRAM over FILES (from the top, the working directory).
int over_files(Context& c, Program p, const std::vector<std::string>& files) {
  if (files.empty()) return 0;
  p.args.insert(p.args.end(), files.begin(), files.end());
  return c.host.run(p);
}

constexpr const char* kLintHostDirs[] = {
    "app",         "console",    "startup", "simboard",    "runner",    "armcore", "crosscheck",
    "boardrunner", "imagetools", "hostio",  "fuzzharness", "gdbserver", "front"};

// The sources in a build's compile database whose paths (from the top)
// match PATTERN, the larger names first so that the slowest starts early.
std::vector<std::string> compiled_sources(Context& c, const std::string& dir,
                                          const std::regex& pattern) {
  static const std::regex file_line("^ *\"file\": \"(.*)\",?$");
  std::set<std::string> found;
  for (const std::string& line : lines_of(read_text(dir + "/compile_commands.json"))) {
    std::smatch m;
    if (!std::regex_match(line, m, file_line)) continue;
    const std::string file = relative(c, m.str(1));
    if (std::regex_search(file, pattern)) found.insert(file);
  }
  return {found.rbegin(), found.rend()};
}

// The cross compiler's header directories, in its order, as clang-tidy
// arguments: picolibc's come from a GCC driver file that clang does not
// read. GCC's own intrinsic headers are left to clang's.
std::vector<std::string> chip_header_args(Context& c) {
  static const std::regex command_line("^ *\"command\": \"[^ ]* (.*) -o .*");
  std::string flags;
  for (const std::string& line : lines_of(read_text(c.chip_dir() + "/compile_commands.json"))) {
    std::smatch m;
    if (std::regex_match(line, m, command_line)) {
      flags = m.str(1);
      break;
    }
  }
  std::string out;
  c.host.capture(
      {{"sh", "-c", "arm-none-eabi-g++ $0 -E -v -x c++ /dev/null -o /dev/null 2>&1", flags}}, out);
  std::vector<std::string> args;
  bool in = false;
  static const std::regex gcc_own("/gcc/arm-none-eabi/[^/]+/include(-fixed)?$");
  for (const std::string& line : lines_of(out)) {
    if (line == "#include <...> search starts here:") {
      in = true;
    } else if (line == "End of search list.") {
      in = false;
    } else if (in && line.starts_with(" ")) {
      const std::string dir = line.substr(1);
      if (dir != c.top && !std::regex_search(dir, gcc_own))
        args.push_back("--extra-arg=-isystem" + dir);
    }
  }
  args.push_back("--extra-arg=-Wno-unused-command-line-argument");
  return args;
}

struct TidyJob {
  std::string dir, file;
  std::vector<std::string> extra;
};

// clang-tidy with the checks of .clang-tidy on the four builds' files, as
// many at once as there are processors; each finding printed once (a
// header's finding comes from every file that includes it).
bool lint_tidy(Context& c) {
  std::vector<TidyJob> jobs;
  const std::regex host(
      concat("^(", join({std::begin(kLintHostDirs), std::end(kLintHostDirs)}, "|"), "|tests)/"));
  for (const std::string& f : compiled_sources(c, c.host_dir(), host))
    jobs.push_back({c.host_dir(), f, {}});
  for (const std::string& f : compiled_sources(c, c.fuzz_dir(), std::regex("^tests/fuzz/")))
    jobs.push_back({c.fuzz_dir(), f, {}});
  for (const std::string& f : compiled_sources(c, c.bench_dir(), std::regex("^bench/")))
    jobs.push_back({c.bench_dir(), f, {"--extra-arg=-Wno-unknown-warning-option"}});
  const std::vector<std::string> chip_args = chip_header_args(c);
  for (const std::string& f :
       compiled_sources(c, c.chip_dir(), std::regex("^(app|console|startup|board)/")))
    jobs.push_back({c.chip_dir(), f, chip_args});
  struct Running {
    pid_t pid;
    std::string log;
  };
  std::vector<Running> running_jobs;
  std::set<std::string> said;
  Progress progress(c);
  bool found = false;
  size_t next = 0, done = 0;
  const auto finish = [&](Running& r) {
    if (c.host.wait(r.pid) != 0) found = true;
    const std::string findings = new_tidy_findings(read_text(r.log), said);
    if (!findings.empty()) {
      progress.clear();
      c.err << findings;
    }
    unlink(r.log.c_str());
    ++done;
    progress.show(concat("lint: clang-tidy ", std::to_string(done), " of ",
                         std::to_string(jobs.size()), " files"));
  };
  while (next < jobs.size() || !running_jobs.empty()) {
    while (next < jobs.size() && running_jobs.size() < processors()) {
      const TidyJob& j = jobs[next];
      Program p{{"clang-tidy", "--quiet", "--warnings-as-errors=*",
                 "--extra-arg=-fno-caret-diagnostics", "-p", j.dir}};
      p.args.insert(p.args.end(), j.extra.begin(), j.extra.end());
      p.args.push_back(j.file);
      const std::string log = c.build("lint-" + std::to_string(next) + ".log");
      p.redirects = {hostio::Redirect(0, "/dev/null"), hostio::Redirect(1, log),
                     hostio::Redirect(2, 1)};
      running_jobs.push_back({c.host.start(p), log});
      ++next;
    }
    siginfo_t info{};
    const pid_t ended =
        waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 ? info.si_pid : -1;
    if (ended <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const auto r = std::find_if(running_jobs.begin(), running_jobs.end(),
                                [&](const Running& x) { return x.pid == ended; });
    if (r == running_jobs.end()) {
      c.host.wait(ended);
      continue;
    }
    finish(*r);
    running_jobs.erase(r);
  }
  progress.end();
  return !found;
}

// cppcheck over the host program folders and the firmware: the chip's as a
// 32-bit ARM target (char unsigned), the host's with the POSIX library's
// rules.
bool lint_cppcheck(Context& c) {
  const std::vector<std::string> common = {"cppcheck",
                                           "--enable=warning,performance,portability",
                                           "--std=c++20",
                                           "--inline-suppr",
                                           "--error-exitcode=1",
                                           "--quiet",
                                           "-j",
                                           std::to_string(processors())};
  Program host{common};
  host.args.insert(host.args.end(),
                   {"--library=posix", "--project=" + c.host_dir() + "/compile_commands.json"});
  for (const char* d : kLintHostDirs)
    host.args.push_back("--file-filter=" + c.top + "/" + d + "/*");
  Program chip{common};
  chip.args.insert(chip.args.end(), {"--platform=arm32-wchar_t4",
                                     "--project=" + c.chip_dir() + "/compile_commands.json"});
  bool good = true;
  for (Program* p : {&host, &chip}) {
    // cppcheck says a finding under each configuration it tried; once here.
    std::string said;
    p->redirects = {hostio::Redirect(2, 1)};
    if (c.host.capture(*p, said) != 0) good = false;
    std::set<std::string> seen;
    for (const std::string& line : lines_of(said)) {
      if (seen.insert(line).second) c.err << line << "\n";
    }
  }
  return good;
}

}  // namespace

std::string new_tidy_findings(const std::string& log, std::set<std::string>& said) {
  // A finding is its first line and the lines up to the next one.
  std::string text, block;
  const auto flush = [&] {
    if (!block.empty() && said.insert(block).second) text += block;
    block.clear();
  };
  static const std::regex finding("^[^ ].*:[0-9]+:[0-9]+: (warning|error|note): ");
  for (const std::string& line : lines_of(log)) {
    if (line.starts_with("Error while processing ") ||
        (line.find(" warning") != std::string::npos &&
         line.find("generated.") != std::string::npos))
      continue;
    if (std::regex_search(line, finding) && line.find(": note: ") == std::string::npos) flush();
    block += line + "\n";
  }
  flush();
  return text;
}

std::vector<std::string> formatted_files(Context& c) { return tracked_files(c, {"*.cpp", "*.h"}); }

int lint(Context& c) {
  const double start = now_seconds();
  std::vector<std::string> found;
  Program format{{"clang-format", "--dry-run", "-Werror"}};
  const bool misformatted = over_files(c, format, formatted_files(c)) != 0;
  if (misformatted) found.emplace_back("clang-format");
  if (over_files(c, {{"shellcheck"}}, shell_scripts(c)) != 0) found.emplace_back("shellcheck");
  const std::vector<hostio::Redirect> quiet = {hostio::Redirect(1, "/dev/null")};
  build_step(c, {{"cmake", "--preset", "host", "-DPHS_CHIP_BUILD_DIR=" + c.chip_dir()}, quiet});
  for (const char* preset : {"tm4c123", "fuzz", "bench"})
    build_step(c, {{"cmake", "--preset", preset}, quiet});
  if (!lint_tidy(c)) found.emplace_back("clang-tidy");
  if (!lint_cppcheck(c)) found.emplace_back("cppcheck");
  if (!found.empty()) {
    c.err << "phstation: lint: findings above (" << join(found, ", ") << ")\n";
    if (misformatted)
      c.err << "phstation: lint: ./phstation format applies clang-format's changes in place\n";
    return kExitFailed;
  }
  c.out << "phstation: lint: clang-format, shellcheck, clang-tidy and cppcheck found nothing ("
        << std::lround(now_seconds() - start) << " s)\n";
  return 0;
}

int cmd_lint(Context& c, const Args& args) {
  if (asks_help(c, "lint", args)) return 0;
  no_arguments(c, "lint", args);
  lock_build_tree(c);
  return lint(c);
}

// clang-format in place over lint's files, in one run; the files it
// changed are those whose bytes differ after it.
int cmd_format(Context& c, const Args& args) {
  if (asks_help(c, "format", args)) return 0;
  no_arguments(c, "format", args);
  const std::vector<std::string> files = formatted_files(c);
  std::vector<std::string> before;
  before.reserve(files.size());
  for (const std::string& f : files) before.push_back(read_text(c.top + "/" + f));
  if (over_files(c, {{"clang-format", "-i"}}, files) != 0) {
    c.err << "phstation: format: clang-format failed\n";
    return kExitFailed;
  }
  std::vector<std::string> changed;
  for (size_t i = 0; i < files.size(); ++i) {
    if (read_text(c.top + "/" + files[i]) != before[i]) changed.push_back(files[i]);
  }
  c.out << "phstation: format: clang-format changed " << changed.size() << " of " << files.size()
        << " files" << (changed.empty() ? "" : ": " + join(changed, ", ")) << "\n";
  return 0;
}

TestSummary ctest_summary(const std::string& output) {
  TestSummary s;
  static const std::regex total("^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)");
  static const std::regex failed_line("^\\s*[0-9]+ - (.+) \\([^()]*\\)$");
  bool in_failed = false;
  for (const std::string& line : lines_of(output)) {
    std::smatch m;
    if (std::regex_search(line, m, total)) {
      s.found = true;
      s.passed = std::stoul(m.str(2)) - std::stoul(m.str(1));
      in_failed = false;
    } else if (line == "The following tests FAILED:") {
      in_failed = true;
      s.failed.clear();
    } else if (in_failed && std::regex_match(line, m, failed_line)) {
      s.failed.push_back(m.str(1));
    } else {
      in_failed = false;
    }
  }
  return s;
}

std::string summary_line(const TestSummary& s) {
  std::string line = "host tests: " + std::to_string(s.passed) + " passed";
  if (!s.failed.empty())
    line += ", " + std::to_string(s.failed.size()) + " failed: " + join(s.failed, ", ");
  return line;
}

namespace {

// ctest over the host build, PATTERN as its -R when given: its whole
// output to build/host/Testing/host-tests.log, and here the summary, the
// log's name, and on a terminal which test it is at. The log is written
// under a name of this process's and renamed when done, since the front's
// own tests run a test host inside a whole run.
int host_tests(Context& c, const std::string& pattern) {
  const std::string named = c.host_dir() + "/Testing/host-tests.log";
  const std::string log =
      concat(c.host_dir(), "/Testing/host-tests.", std::to_string(getpid()), ".log");
  std::error_code error;
  fs::create_directories(c.host_dir() + "/Testing", error);
  Program p{{"ctest", "--preset", "host"}};
  if (!pattern.empty()) p.args.insert(p.args.end(), {"-R", pattern, "--no-tests=error"});
  p.redirects = {hostio::Redirect(0, "/dev/null"), hostio::Redirect(1, log),
                 hostio::Redirect(2, 1)};
  c.out.flush();
  Progress progress(c);
  static const std::regex at("^ *([0-9]+/[0-9]+) Test +#[0-9]+: ([^ ]+)");
  const int status = run_showing(c, p, [&] {
    std::string shown;
    for (const std::string& line : lines_of(read_text(log))) {
      std::smatch m;
      if (std::regex_search(line, m, at)) shown = m.str(1) + " done, last " + m.str(2);
    }
    if (!shown.empty()) progress.show("host tests: " + shown);
  });
  progress.clear();
  const std::string output = read_text(log);
  fs::rename(log, named, error);
  const TestSummary s = ctest_summary(output);
  if (!s.found) {
    c.err << "phstation: host tests: ctest ended without its summary (exit " << status
          << "); the end of its log:\n"
          << tail(output, 20);
  } else {
    c.out << summary_line(s) << "\n";
  }
  c.out << "host tests: the whole log is " << relative(c, named) << std::endl;
  return status == 0 && s.found && s.failed.empty() ? 0 : kExitFailed;
}

struct Step {
  const char* name;
  int (*run)(Context&);
};

int step_packages(Context& c) {
  lock_build_tree(c);
  return 0;
}

int step_builds(Context& c) {
  start_building_clock();
  build_chip(c);
  build_host(c);
  build_fuzz(c);
  say_built(c, "the chip images, the host side and the fuzzers");
  link_compile_database(c);
  return 0;
}

int step_host_tests(Context& c) { return host_tests(c, ""); }

long env_seconds(const char* name, long otherwise) {
  const std::string text = env_or(name, "");
  return text.empty() ? otherwise : std::stol(text);
}

int step_fuzzing(Context& c) { return fuzz_all(c, env_seconds("PHS_FUZZ_SECONDS", 60)); }
int step_crosscheck(Context& c) {
  return crosscheck_all(c, env_seconds("PHS_CROSSCHECK_SECONDS", 25));
}

const Step kSteps[] = {{"packages", step_packages},
                       {"builds", step_builds},
                       {"lint", lint},
                       {"host tests", step_host_tests},
                       {"fuzzing", step_fuzzing},
                       {"ARM cross-check", step_crosscheck}};

// test host [-v] [-R PATTERN]: what the host tests need built (the chip
// images they load and the host build), then those tests.
int test_host(Context& c, const Args& args) {
  std::string pattern;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-v") {
      c.verbose = true;
    } else if (args[i] == "-R") {
      if (i + 1 == args.size() || args[i + 1].empty()) refuse(c, "test", "-R needs a PATTERN");
      if (!pattern.empty()) refuse(c, "test", "-R once only");
      pattern = args[++i];
    } else if (args[i].starts_with("-")) {
      refuse(c, "test", "unknown option '" + args[i] + "'");
    } else {
      refuse(c, "test", "stray argument '" + args[i] + "'");
    }
  }
  lock_build_tree(c);
  start_building_clock();
  build_chip(c);
  build_host(c);
  say_built(c, "the chip images and the host side");
  unlock_build_tree();
  return host_tests(c, pattern);
}

}  // namespace

// Runs the steps of `test` in turn. A failed build or install ends the run
// (with its summary); any other step that fails leaves the rest to run. The
// build tree is locked from the package check to the end of the lint; the
// host tests run the front command, which builds beside them.
int cmd_test(Context& c, const Args& args) {
  if (asks_help(c, "test", args)) return 0;
  if (!args.empty() && args[0] == "host") return test_host(c, {args.begin() + 1, args.end()});
  for (const std::string& a : args) {
    if (a == "-R")
      refuse(c, "test",
             "-R: only with host, the host tests alone: ./phstation test host -R PATTERN");
  }
  no_arguments(c, "test", args, true);
  const size_t n = std::size(kSteps);
  const double start = now_seconds();
  std::vector<std::string> results, failed, skips;
  std::vector<long> times;
  lock_build_tree(c);
  for (size_t i = 0; i < n; ++i) {
    const std::string name = kSteps[i].name;
    const std::string step =
        "step " + std::to_string(i + 1) + " of " + std::to_string(n) + ", " + name;
    if (name == "host tests") unlock_build_tree();
    c.out << "phstation test: " << step << std::endl;
    const double step_start = now_seconds();
    int status = 0;
    try {
      status = kSteps[i].run(c);
    } catch (const Exit& e) {
      status = e.status;
    }
    times.push_back(std::lround(now_seconds() - step_start));
    if (name == "host tests")
      skips = host_test_skips(read_text(c.host_dir() + "/Testing/Temporary/LastTest.log"));
    results.emplace_back(status == 0 ? "passed" : "FAILED");
    if (status != 0) failed.push_back(name);
    c.out << "phstation test: " << step << ": " << results.back() << " (" << times.back() << " s)"
          << std::endl;
    if (status != 0 && (name == "packages" || name == "builds")) break;
  }
  c.out << "\nphstation test: the steps\n";
  for (size_t i = 0; i < n; ++i) {
    char row[128];
    const std::string time = i < times.size() ? std::to_string(times[i]) + " s" : "";
    std::snprintf(row, sizeof row, "  %-17s %-7s %6s\n", kSteps[i].name,
                  i < results.size() ? results[i].c_str() : "not run", time.c_str());
    c.out << row;
  }
  for (const std::string& s : skips) c.out << "  skipped: " << s << "\n";
  std::string summary = std::to_string(results.size()) + " of " + std::to_string(n) +
                        " steps run in " + std::to_string(std::lround(now_seconds() - start)) +
                        " s";
  summary += failed.empty() ? ", all passed" : ", FAILED: " + join(failed, ", ");
  summary += skips.empty() ? "; nothing skipped"
                           : "; " + std::to_string(skips.size()) + " skipped (above)";
  c.out << "phstation test: " << summary << std::endl;
  if (failed.empty()) return 0;
  if (results.size() > 1 && results[1] == "FAILED") return kExitBuildFailed;
  return kExitFailed;
}

}  // namespace front
