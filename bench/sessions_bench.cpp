// How fast the pH station's tools run, each against its target: board seconds
// per wall second for a scripted session of each image on the simulated board
// in process, with the image's module loaded anew for every session (as phsim
// does) or loaded once and put back to its reset state; a long session of the
// converting edition in process and as a whole run of the phsim that
// `./phstation run` starts; the same sessions on the ARM core, the chip
// image's own bytes, its engine made anew for every session or kept warm
// across them, and the long one kept warm with the chip's instruction timing;
// the converting edition's session paced by waits on the simulated board;
// each image's fuzzer in inputs a second; the cross-check's inputs a second;
// what `./phstation run` adds to the runner alone; and phsim's gdb server,
// driven over its link by a client of the bench's own: a continue over the
// converting edition's session with breakpoints set, and a reverse step and
// a reverse continue near its end. After the runs, a summary table goes to
// standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "armcore/flashed_image.h"
#include "gdbserver/rsp_packets.h"
#include "hostio/read_file.h"
#include "hostio/run_program.h"
#include "hostio/write_all.h"
#include "imagetools/elf_image.h"
#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/sim_script_board.h"
#include "simboard/session.h"

namespace {

using runner::Action;
using Script = std::vector<Action>;
namespace fs = std::filesystem;

constexpr double kMaxBoardSeconds = 1800;
const char* const kImages[] = {"bridge_image", "quellor", "tarnwick"};
const char kLongScript[] = "quellor_long";
const char kLongImage[] = "quellor";
const char kPacedScript[] = "quellor_waits";
const char kPacedImage[] = "quellor";
const char kOverheadImage[] = "quellor";  // with its short session, bench/sessions/quellor.txt
constexpr int kFuzzSeconds = 10;
constexpr int kOverheadRuns = 20;

// Targets: board seconds per wall second for the in-process sessions with a
// fresh image each and for the whole runner process, inputs a second for the
// fuzzers, milliseconds at most for what `./phstation run` adds.
constexpr double kShortTarget = 100'000;
constexpr double kLongTarget = 300'000;
constexpr double kProcessTarget = 50'000;
// The ARM core runs every instruction, the host build none: its targets, for
// the short sessions and the long one with the engine kept warm, are lower.
constexpr double kArmShortTarget = 10'000;
constexpr double kArmLongTarget = 20'000;
// The long session with the chip's instruction timing, each block's cycles
// charged as it runs: the same target as with instant timing.
constexpr double kArmLongChipTarget = 20'000;
constexpr double kFuzzTarget = 5'000;
// The cross-check of the host build against the ARM core, as `./phstation
// crosscheck IMAGE INPUTS` runs it: inputs a second over the whole command.
constexpr int kCrosscheckInputs = 5'000, kCrosscheckOneWorkerInputs = 1'000;
constexpr double kCrosscheckTarget = 1'000, kCrosscheckOneWorkerTarget = 100;
constexpr double kOverheadTarget = 50;

std::string script_path(const std::string& name) {
  return std::string(PHS_BENCH_SESSIONS) + "/" + name + ".txt";
}

double board_seconds(sim::Cycles cycles) { return static_cast<double>(cycles) / sim::kClockHz; }

// Plays the script on the session as phsim does; false when the processor
// parks or the session outlasts kMaxBoardSeconds.
bool play(sim::Session& s, const Script& actions) {
  runner::SimScriptBoard board(s);
  return runner::play_script(board, actions, kMaxBoardSeconds) == 0;
}

// The benchmarks' scratch directory, made at the first use; main removes it.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::error_code error;
    fs::path d = fs::temp_directory_path(error) / ("phs-bench-" + std::to_string(getpid()));
    fs::create_directories(d, error);
    return d;
  }();
  return dir;
}

// The counters every session benchmark reports, from totals over its iterations.
void report(benchmark::State& state, double board, double bytes_out, double bytes_in) {
  state.counters["board_s"] = benchmark::Counter(board, benchmark::Counter::kAvgIterations);
  state.counters["x_real_time"] = benchmark::Counter(board, benchmark::Counter::kIsRate);
  state.counters["bytes_out"] = benchmark::Counter(bytes_out, benchmark::Counter::kAvgIterations);
  state.counters["bytes_in"] = benchmark::Counter(bytes_in, benchmark::Counter::kAvgIterations);
}

// What the in-process sessions add up over their iterations.
struct Totals {
  double board = 0, bytes_out = 0, bytes_in = 0;

  // Plays the script on the session and adds its board time and its links'
  // bytes; false, with the benchmark skipped, when the session failed.
  bool add(benchmark::State& state, sim::Session& s, const Script& actions) {
    if (!play(s, actions)) {
      state.SkipWithError("the session parked in a handler or ran out of board time");
      return false;
    }
    board += board_seconds(s.now());
    for (const sim::Link link : {sim::Link::Operator, sim::Link::Sensor}) {
      bytes_out += static_cast<double>(s.board().transmitted(link).size());
      bytes_in += static_cast<double>(s.board().received(link).size());
    }
    return true;
  }

  void report(benchmark::State& state) const { ::report(state, board, bytes_out, bytes_in); }
};

enum class Load { EverySession, Once };

void simulated_session(benchmark::State& state, const std::string& image, const Script& actions,
                       Load load) {
  std::optional<sim::Image> loaded;
  if (load == Load::Once) loaded.emplace(image);
  Totals totals;
  for (auto _ : state) {
    auto s =
        loaded ? std::make_unique<sim::Session>(*loaded) : std::make_unique<sim::Session>(image);
    if (!totals.add(state, *s, actions)) break;
  }
  totals.report(state);
}

// The chip image on the ARM core, with its engine (Unicorn's, its
// translations of the image's code included) made for every session, or made
// once and kept warm: one session played before the timing starts, and each
// timed one on it put back to reset. The image is read from the chip build,
// or $PHS_CHIP_DIR.
enum class Engine { EverySession, Warm };

// A chip image with a session on it, made and torn down together.
struct FlashedSession {
  explicit FlashedSession(const std::string& image) : flashed(image), session(flashed) {}
  armcore::FlashedImage flashed;
  sim::Session session;
};

void arm_session(benchmark::State& state, const std::string& image, const Script& actions,
                 Engine engine, armcore::Timing timing = armcore::Timing::Instant) {
  Totals totals;
  try {
    if (engine == Engine::Warm) {
      armcore::FlashedImage warm(image, timing);
      {
        Totals untimed;
        sim::Session first(warm);
        if (!untimed.add(state, first, actions)) return;
      }
      for (auto _ : state) {
        sim::Session s(warm);
        if (!totals.add(state, s, actions)) break;
      }
    } else {
      for (auto _ : state) {
        FlashedSession cold(image);
        if (!totals.add(state, cold.session, actions)) break;
      }
    }
  } catch (const std::runtime_error& e) {
    // The image's files are missing or unreadable, or lack what the core hooks.
    static std::string message;
    message = std::string(e.what()) + " (the chip images: ./phstation build)";
    state.SkipWithError(message.c_str());
    return;
  }
  totals.report(state);
}

// Runs a program with standard input from /dev/null, standard output and
// error to `output` when one is named, and `extra_env` ("NAME=VALUE") set
// over the environment; its exit status, or -1 when it could not be started
// or ended on a signal.
int run_program(std::vector<std::string> args, const std::string& output = {},
                const std::vector<std::string>& extra_env = {}) {
  const hostio::Environment env(extra_env);
  std::vector<hostio::Redirect> redirects = {{STDIN_FILENO, "/dev/null"}};
  if (!output.empty()) {
    redirects.emplace_back(STDOUT_FILENO, output);
    redirects.emplace_back(STDERR_FILENO, STDOUT_FILENO);
  }
  return hostio::run_program(std::move(args), redirects, env.get());
}

// Why a program the benchmark needs cannot run, or empty.
std::string missing(const std::string& path, const char* how) {
  return access(path.c_str(), X_OK) == 0 ? std::string() : "no " + path + ": " + how;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole run of the phsim that `./phstation run IMAGE --script FILE`
// starts, its start-up and the image's load included; its board time is the
// in-process session's, `board_per_run`.
void process_session(benchmark::State& state, const std::string& image, const std::string& script,
                     double board_per_run) {
  static const std::string why = missing(PHS_PHSIM, "build it with `cmake --build --preset run`");
  if (!why.empty()) state.SkipWithError(why.c_str());
  const std::string operator_out = scratch() / "process-operator.bin",
                    sensor_out = scratch() / "process-sensor.bin";
  double board = 0, bytes_out = 0;
  std::error_code error;
  for (auto _ : state) {
    if (run_program({PHS_PHSIM, image, "--script", script, "--max-time", "1800", "--operator-out",
                     operator_out, "--sensor-out", sensor_out}) != 0) {
      state.SkipWithError("phsim failed (its message is above)");
      break;
    }
    board += board_per_run;
    bytes_out +=
        static_cast<double>(fs::file_size(operator_out, error) + fs::file_size(sensor_out, error));
  }
  report(state, board, bytes_out, 0);
}

// phsim's gdb server (`phsim IMAGE --arm --gdb --script FILE`) driven as gdb
// drives it: a client of the bench's own, phsim a child process with its
// standard input and output on two pipes, the packets framed and read by the
// server's own packet layer. A reply waited for longer than kGdbReplyLimit
// fails the row rather than hanging the bench.
constexpr double kGdbReplyLimit = 60;

class GdbClient {
 public:
  explicit GdbClient(std::vector<std::string> args) {
    // A phsim that has gone makes a write fail, not end the bench.
    int to[2], from[2];
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    pid_ =
        hostio::start_program(std::move(args), {{STDIN_FILENO, to[0]}, {STDOUT_FILENO, from[1]}});
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~GdbClient() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    finish();
  }
  GdbClient(const GdbClient&) = delete;
  GdbClient& operator=(const GdbClient&) = delete;

  bool started() const { return pid_ > 0; }

  bool send(std::string_view payload) {
    return to_ >= 0 && hostio::write_all(to_, rsp::encode_packet(payload));
  }

  // The next reply, each acknowledged as gdb does; console output (O and
  // hex) is passed over. Nothing when the link closed, a frame was bad or
  // the limit passed.
  std::optional<std::string> reply() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kGdbReplyLimit);
    for (;;) {
      while (!events_.empty()) {
        rsp::Event event = std::move(events_.front());
        events_.erase(events_.begin());
        if (event.kind == rsp::EventKind::kAck) continue;
        if (event.kind != rsp::EventKind::kPacket) return std::nullopt;
        if (!hostio::write_all(to_, decoder_.acknowledgement(event))) return std::nullopt;
        const bool console = event.payload.size() > 1 && event.payload[0] == 'O' &&
                             rsp::from_hex(std::string_view(event.payload).substr(1));
        if (!console) return std::move(event.payload);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = from_, .events = POLLIN, .revents = 0};
      if (from_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char bytes[4096];
      const ssize_t n = read(from_, bytes, sizeof bytes);
      if (n <= 0) return std::nullopt;
      decoder_.feed(std::string_view(bytes, static_cast<size_t>(n)), events_);
    }
  }

  // A packet and its reply; false when the reply is not `expected`.
  bool ask(std::string_view payload, std::string_view expected) {
    return send(payload) && reply() == expected;
  }

  // Closes the link and waits for phsim's end: its exit status, -1 when a
  // signal ended it or it never started.
  int finish() {
    for (int* fd : {&to_, &from_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    const int status = pid_ > 0 ? hostio::wait_for(pid_) : -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  rsp::Decoder decoder_{{.expand_runs = true}};
  std::vector<rsp::Event> events_;
};

// The gdb server's rows: quellor's session (bench/sessions/quellor.txt) on
// the run build's phsim, with the chip's instruction timing (its default).
const char kGdbImage[] = "quellor";
// Handlers that never run in that session: breakpoints the server looks for
// at every instruction, none of which halts the run.
const char* const kGdbBreakpoints[] = {"FaultISR", "NmiSR", "IntDefaultHandler"};
// A global the firmware writes at every step of the session.
const char kGdbWatched[] = "ready";
// The reverse rows halt (--stop-at) at the first instruction this long
// before the session's end or after it. The session ends in a one-second
// pause that the board counts at the pause's first instruction, so the halt
// comes among its last instructions: a replay of nearly all of it.
constexpr double kGdbStopBefore = 0.1;
constexpr int kGdbRuns = 5;

// What the gdb rows need from the chip build: the session's board time, as
// the ARM core plays it in process with the chip's timing, and the addresses
// of the breakpoints and the watched global in the image's ELF.
struct GdbTarget {
  double board = 0;
  std::vector<uint32_t> breakpoints;
  uint32_t watched = 0;
  std::string why;  // why the rows cannot run, or empty
};

const GdbTarget& gdb_target(const Script& actions) {
  static const GdbTarget target = [&actions] {
    GdbTarget t;
    t.why = missing(PHS_PHSIM, "build it with `cmake --build --preset run`");
    if (!t.why.empty()) return t;
    try {
      armcore::FlashedImage flashed(kGdbImage, armcore::Timing::Chip);
      sim::Session s(flashed);
      if (!play(s, actions)) {
        t.why = "the session parked in a handler or ran out of board time";
        return t;
      }
      t.board = board_seconds(s.now());
      const elf::Image elf(armcore::FlashedImage::file(kGdbImage, ".elf"));
      for (const char* name : kGdbBreakpoints) {
        const elf::Symbol* symbol = elf.symbol(name);
        if (symbol == nullptr) throw std::runtime_error(std::string("no ") + name + " in the ELF");
        t.breakpoints.push_back(symbol->value & ~1u);  // a Thumb function's address has bit 0 set
      }
      const elf::Symbol* watched = elf.symbol(kGdbWatched);
      if (watched == nullptr) throw std::runtime_error(std::string("no ") + kGdbWatched);
      t.watched = watched->value;
    } catch (const std::runtime_error& e) {
      t.why = std::string(e.what()) + " (the chip images: ./phstation build)";
    }
    return t;
  }();
  return target;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::vector<std::string> gdb_phsim(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {PHS_PHSIM, kGdbImage,  "--arm",
                                   "--gdb",   "--script", script_path(kGdbImage)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// gdb's continue over the whole session with the breakpoints set, timed from
// the c packet to the exit reply; board seconds per wall second. Warm: the
// session run once before, to a halt near its end, and the monitor's reset
// back to the reset vector, so that the engine has its code translated and
// timed, as in a debugging session after its first run (and in every
// replay); cold: from the process's first halt.
void gdb_continue(benchmark::State& state, const Script& actions, Engine engine) {
  const GdbTarget& target = gdb_target(actions);
  if (!target.why.empty()) {
    state.SkipWithError(target.why.c_str());
    return;
  }
  const std::string operator_out = scratch() / "gdb-operator.bin",
                    sensor_out = scratch() / "gdb-sensor.bin";
  double board = 0, bytes_out = 0;
  std::error_code error;
  char stop_at[32];
  std::snprintf(stop_at, sizeof stop_at, "%.6f", target.board - kGdbStopBefore);
  for (auto _ : state) {
    std::vector<std::string> extra = {"--operator-out", operator_out, "--sensor-out", sensor_out};
    if (engine == Engine::Warm) extra.insert(extra.end(), {"--stop-at", stop_at});
    GdbClient gdb(gdb_phsim(extra));
    bool set = gdb.started() && gdb.ask("?", "S05");
    if (engine == Engine::Warm)
      set = set && gdb.ask("c", "S05") && gdb.ask("qRcmd," + rsp::to_hex("reset"), "OK");
    for (const uint32_t at : target.breakpoints) set = set && gdb.ask("Z0," + hex(at) + ",2", "OK");
    if (!set) {
      state.SkipWithError("phsim did not halt at reset and take the breakpoints");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool sent = gdb.send("c");
    const std::optional<std::string> exited = sent ? gdb.reply() : std::nullopt;
    state.SetIterationTime(seconds_since(start));
    if (exited != "W00" || gdb.finish() != 0) {
      static std::string message;
      message = "the continue ended with '" + exited.value_or("nothing") + "', not W00";
      state.SkipWithError(message.c_str());
      return;
    }
    board += target.board;
    bytes_out +=
        static_cast<double>(fs::file_size(operator_out, error) + fs::file_size(sensor_out, error));
  }
  report(state, board, bytes_out, 0);
}

enum class Reverse { Step, Continue };

// One reverse step (bs), or a reverse continue (bc) onto a write watchpoint
// on the watched global, from a halt kGdbStopBefore before the session's
// end, timed from the packet to its stop reply; the mean in milliseconds.
void gdb_reverse(benchmark::State& state, const Script& actions, Reverse reverse) {
  const GdbTarget& target = gdb_target(actions);
  if (!target.why.empty()) {
    state.SkipWithError(target.why.c_str());
    return;
  }
  char stop_at[32];
  std::snprintf(stop_at, sizeof stop_at, "%.6f", target.board - kGdbStopBefore);
  const std::string watch = "Z2," + hex(target.watched) + ",4";
  const std::string expected =
      reverse == Reverse::Step ? "S05" : "T05watch:" + hex(target.watched) + ";";
  double total = 0;
  for (auto _ : state) {
    GdbClient gdb(gdb_phsim({"--stop-at", stop_at}));
    // Halted at reset, then at the stop.
    bool halted = gdb.started() && gdb.ask("?", "S05") && gdb.ask("c", "S05");
    if (reverse == Reverse::Continue) halted = halted && gdb.ask(watch, "OK");
    if (!halted) {
      state.SkipWithError("phsim did not halt at --stop-at and take the watchpoint");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool sent = gdb.send(reverse == Reverse::Step ? "bs" : "bc");
    const std::optional<std::string> stop = sent ? gdb.reply() : std::nullopt;
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    total += seconds;
    // Detached, the run goes on to the script's end.
    if (stop != expected || !gdb.ask("D", "OK") || gdb.finish() != 0) {
      static std::string message;
      message = "the stop reply was '" + stop.value_or("nothing") + "', not " + expected +
                ", or the run did not end after it";
      state.SkipWithError(message.c_str());
      return;
    }
  }
  state.counters["step_ms"] = 1000 * total / static_cast<double>(state.iterations());
}

// The figures libFuzzer prints at its end with -print_final_stats=1: the
// inputs it ran (stat::number_of_executed_units) and its seconds ("Done N
// runs in S second(s)"); nullopt when either is missing.
std::optional<std::pair<double, double>> fuzzer_figures(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  std::optional<double> units, seconds;
  const std::string units_key = "stat::number_of_executed_units:";
  while (std::getline(lines, line)) {
    unsigned long long runs = 0, secs = 0;
    if (line.rfind(units_key, 0) == 0)
      units = std::strtod(line.c_str() + units_key.size(), nullptr);
    // NOLINTNEXTLINE(cert-err34-c): libFuzzer's own line; both fields read is the check
    else if (std::sscanf(line.c_str(), "Done %llu runs in %llu second", &runs, &secs) == 2)
      seconds = static_cast<double>(secs);
  }
  if (!units || !seconds || *seconds <= 0) return std::nullopt;
  return std::make_pair(*units, *seconds);
}

// One image's fuzzer, sanitizers and coverage on, for kFuzzSeconds on a copy
// of its corpus with the seeds added, as `./phstation fuzz` runs it; what it
// finds goes to the fuzz build's findings/ as there, its log beside them.
void fuzzer_run(benchmark::State& state, const std::string& image) {
  const std::string dir = PHS_FUZZ_DIR;
  const std::string fuzzer = dir + "/tests/fuzz/fuzz_" + image,
                    seeds = dir + "/tests/fuzz/write_fuzz_seeds";
  const std::string why = !missing(fuzzer, "").empty()
                              ? missing(fuzzer, "build it with `cmake --build --preset fuzz`")
                              : missing(seeds, "build it with `cmake --build --preset fuzz`");
  const fs::path corpus = scratch() / ("corpus-" + image);
  const std::string log = dir + "/" + image + "-bench.log";
  std::error_code error;
  if (why.empty()) {
    fs::create_directories(corpus, error);
    fs::create_directories(dir + "/findings", error);
    if (fs::is_directory(dir + "/corpus/" + image))
      fs::copy(dir + "/corpus/" + image, corpus, fs::copy_options::overwrite_existing, error);
  }
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
  } else if (error || run_program({seeds, image, corpus}) != 0) {
    state.SkipWithError("cannot make the corpus's copy");
  }
  const std::vector<std::string> args{fuzzer,
                                      corpus,
                                      "-max_total_time=" + std::to_string(kFuzzSeconds),
                                      "-max_len=256",
                                      "-timeout=10",
                                      "-print_final_stats=1",
                                      "-artifact_prefix=" + dir + "/findings/" + image + "-"};
  const std::vector<std::string> env = {"PHS_IMAGE_DIR=" + dir + "/images"};
  double inputs = 0, seconds = 0;
  for (auto _ : state) {
    const int status = run_program(args, log, env);
    const auto figures = fuzzer_figures(hostio::read_file(log).value_or(""));
    if (status != 0 || !figures) {
      static std::string message;
      message = "the fuzzer stopped with status " + std::to_string(status) + "; see " + log;
      state.SkipWithError(message.c_str());
      break;
    }
    inputs += figures->first;
    seconds += figures->second;
  }
  state.counters["inputs"] = inputs;
  state.counters["inputs_per_s"] = seconds > 0 ? inputs / seconds : 0;
}

// What `./phstation run IMAGE --script FILE` adds to the runner it starts:
// kOverheadRuns runs of each, taken in turns, and the difference of the means.
// The cross-check tool on INPUTS inputs (the seeds, then random ones) with
// WORKERS worker processes (0: its own default), timed whole.
void crosscheck_run(benchmark::State& state, const std::string& image, int inputs, int workers) {
  const std::string tool = PHS_CROSSCHECK;
  const std::string why = missing(tool, "build it with `cmake --build --preset host`");
  if (!why.empty()) state.SkipWithError(why.c_str());
  const fs::path out = scratch() / ("crosscheck-" + image);
  const std::string log = (scratch() / ("crosscheck-" + image + ".log")).string();
  double done = 0, seconds = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {tool, image, "--inputs", std::to_string(inputs), "--out", out};
    if (workers > 0) args.insert(args.end(), {"--workers", std::to_string(workers)});
    const auto began = std::chrono::steady_clock::now();
    const int status = run_program(args, log);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (status != 0) {
      static std::string message;
      message = "the cross-check ended with status " + std::to_string(status) + "; see " + log;
      state.SkipWithError(message.c_str());
      break;
    }
    done += inputs;
  }
  state.counters["inputs_per_s"] = seconds > 0 ? done / seconds : 0;
}

void front_overhead(benchmark::State& state, const std::string& image) {
  static const std::string why =
      !missing(PHS_PHSIM, "").empty()
          ? missing(PHS_PHSIM, "build it with `cmake --build --preset run`")
          : missing(PHS_FRONT, "the front command is missing");
  if (!why.empty()) state.SkipWithError(why.c_str());
  const std::string script = script_path(image), out = scratch() / "overhead-operator.bin";
  double front = 0, alone = 0;
  for (auto _ : state) {
    for (int i = 0; i < kOverheadRuns; ++i) {
      auto start = std::chrono::steady_clock::now();
      const int by_front =
          run_program({PHS_FRONT, "run", image, "--script", script, "--operator-out", out});
      front += seconds_since(start);
      start = std::chrono::steady_clock::now();
      const int by_runner =
          run_program({PHS_PHSIM, image, "--script", script, "--operator-out", out});
      alone += seconds_since(start);
      if (by_front != 0 || by_runner != 0) {
        state.SkipWithError("a run failed (its message is above)");
        return;
      }
    }
  }
  const double runs = static_cast<double>(kOverheadRuns) * static_cast<double>(state.iterations());
  state.counters["front_ms"] = 1000 * front / runs;
  state.counters["runner_ms"] = 1000 * alone / runs;
  state.counters["overhead_ms"] = 1000 * (front - alone) / runs;
}

// The console output as usual (in colour on a terminal), and each benchmark's
// last run kept for the table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string& name = r.run_name.function_name;
      if (last_.find(name) == last_.end()) order_.push_back(name);
      last_.insert_or_assign(name, r);
    }
  }

  const Run* find(const std::string& name) const {
    const auto it = last_.find(name);
    return it == last_.end() ? nullptr : &it->second;
  }
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, Run> last_;
};

double counter(const benchmark::BenchmarkReporter::Run& r, const char* name) {
  const auto it = r.counters.find(name);
  return it == r.counters.end() ? 0 : it->second.value;
}

// What a row of the table shows: a session's board seconds per wall second,
// a fuzzer's inputs a second, or the milliseconds a step takes (what the
// front command adds, a gdb packet's answer), and the row's target (0:
// none). A step's row names the counters of its figure and of the wall time
// of what it ran, in milliseconds.
struct Row {
  enum class Kind { Session, Fuzzer, Overhead } kind;
  double target;
  const char* ms = "overhead_ms";
  const char* wall_ms = "front_ms";
};

std::string grouped(double value) {
  std::string digits = std::to_string(static_cast<long long>(value));
  for (auto i = static_cast<long>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<size_t>(i), ",");
  return digits;
}

// The gdb server's rows: a continue over quellor's session with breakpoints
// that never halt it, in board seconds per wall second, and a reverse step
// and a reverse continue from near its end, in milliseconds.
constexpr double kGdbContinueTarget = 5'000;
constexpr double kGdbReverseStepTarget = 200, kGdbReverseContinueTarget = 1'000;

void add_gdb_server_rows(std::map<std::string, Row>& rows, const Script& actions) {
  const auto add = [&rows](const std::string& name, Row row, auto run) {
    benchmark::RegisterBenchmark(name.c_str(), run)
        ->UseManualTime()
        ->Iterations(kGdbRuns)
        ->Unit(benchmark::kMillisecond);
    rows.insert_or_assign(name, row);
  };
  const std::string prefix = std::string("gdb_server/") + kGdbImage;
  add(prefix + "/continue", Row{Row::Kind::Session, kGdbContinueTarget},
      [&actions](benchmark::State& state) { gdb_continue(state, actions, Engine::Warm); });
  add(prefix + "/continue_cold", Row{Row::Kind::Session, 0},
      [&actions](benchmark::State& state) { gdb_continue(state, actions, Engine::EverySession); });
  add(prefix + "/reverse_stepi",
      Row{Row::Kind::Overhead, kGdbReverseStepTarget, "step_ms", "step_ms"},
      [&actions](benchmark::State& state) { gdb_reverse(state, actions, Reverse::Step); });
  add(prefix + "/reverse_continue",
      Row{Row::Kind::Overhead, kGdbReverseContinueTarget, "step_ms", "step_ms"},
      [&actions](benchmark::State& state) { gdb_reverse(state, actions, Reverse::Continue); });
}

void print_gdb_server_notes() {
  std::printf(
      "gdb_server: phsim %s --arm --gdb --script under a client of the bench, the mean of %d\n"
      "  runs: continue, breakpoints on handlers the session never runs, c timed to the\n"
      "  exit reply, the engine warm from a first run and the monitor's reset (the target\n"
      "  holds for it); _cold, from the process's first halt; reverse_stepi, one bs from a\n"
      "  halt %.1f s before the session's end, timed to its stop reply; reverse_continue,\n"
      "  one bc from there onto a write watchpoint on %s\n",
      kGdbImage, kGdbRuns, kGdbStopBefore, kGdbWatched);
}

void print_table(const Recorder& recorder, const std::map<std::string, Row>& rows) {
  std::printf("\n%-36s %9s %10s %9s %14s %14s  %s\n", "benchmark", "board s", "wall s", "bytes out",
              "figure", "target", "meets");
  for (const std::string& name : recorder.order()) {
    const auto& r = *recorder.find(name);
    if (r.error_occurred) {
      std::printf("%-36s skipped: %s\n", name.c_str(), r.error_message.c_str());
      continue;
    }
    const auto row_it = rows.find(name);
    if (row_it == rows.end()) continue;
    const Row& row = row_it->second;
    const double wall = row.kind == Row::Kind::Overhead
                            ? counter(r, row.wall_ms) / 1000
                            : r.real_accumulated_time / static_cast<double>(r.iterations);
    std::string board = "-", bytes = "-", figure, target = "-";
    bool meets = false;
    switch (row.kind) {
      case Row::Kind::Session: {
        const double speed = counter(r, "board_s") / wall;
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", counter(r, "board_s"));
        board = text;
        bytes = grouped(counter(r, "bytes_out"));
        std::snprintf(text, sizeof text, speed < 100 ? "%.2f x" : "%.0f x", speed);
        figure = speed < 100 ? text : grouped(speed) + " x";
        if (row.target > 0) target = grouped(row.target) + " x";
        meets = speed >= row.target;
        break;
      }
      case Row::Kind::Fuzzer: {
        const double rate = counter(r, "inputs_per_s");
        figure = grouped(rate) + " /s";
        target = grouped(row.target) + " /s";
        meets = rate >= row.target;
        break;
      }
      case Row::Kind::Overhead: {
        const double ms = counter(r, row.ms);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f ms", ms);
        figure = text;
        std::snprintf(text, sizeof text, "%.0f ms", row.target);
        target = text;
        meets = ms <= row.target;
        break;
      }
    }
    std::printf("%-36s %9s %10.6f %9s %14s %14s  %s\n", name.c_str(), board.c_str(), wall,
                bytes.c_str(), figure.c_str(), target.c_str(),
                row.target <= 0 ? "-"
                : meets         ? "yes"
                                : "NO");
  }
  std::printf(
      "\nload_each: the image's module loaded anew for every session; load_once: loaded once,\n"
      "  its data put back to the reset state for every session (a fresh image; the targets\n"
      "  hold for it)\n"
      "process: the whole run of the phsim that ./phstation run starts, start-up included\n"
      "arm_core: the chip image's own bytes on the ARM core (Unicorn), instructions in no\n"
      "  board time as on the host build; warm: one engine kept for every session, put back\n"
      "  to reset (the targets hold for it); cold: an engine made anew, the image read and\n"
      "  its code translated again, for every session; warm_chip: warm, with the chip's\n"
      "  timing, each instruction taking its Cortex-M4 cycles\n"
      "fuzzer: inputs a second from libFuzzer's final stats, %d s on a copy of the corpus\n"
      "crosscheck: the host build against the ARM core (build/host/crosscheck), inputs a\n"
      "  second over the whole run: %d inputs on its default workers (one a processor),\n"
      "  %d on one worker\n"
      "phstation/run_overhead: the mean wall time of ./phstation run %s --script less the\n"
      "  runner's alone on the same script, %d runs each\n",
      kFuzzSeconds, kCrosscheckInputs, kCrosscheckOneWorkerInputs, kOverheadImage, kOverheadRuns);
  print_gdb_server_notes();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  std::map<std::string, Script> scripts;
  for (const std::string name :
       {"bridge_image", "quellor", "tarnwick", kLongScript, kPacedScript}) {
    auto actions = runner::read_script("sessions_bench", script_path(name));
    if (!actions) return 2;
    scripts.emplace(name, std::move(*actions));
  }

  std::map<std::string, Row> rows;
  const auto add_session = [&rows](const std::string& name, double target, auto run) {
    benchmark::RegisterBenchmark(name.c_str(), run)->UseRealTime()->Unit(benchmark::kMillisecond);
    rows.insert_or_assign(name, Row{Row::Kind::Session, target});
  };
  const auto add_sessions = [&](const std::string& image, const std::string& script,
                                double target) {
    const Script& actions = scripts.at(script);
    add_session("simulator/" + script + "/load_each", 0,
                [image, &actions](benchmark::State& state) {
                  simulated_session(state, image, actions, Load::EverySession);
                });
    add_session("simulator/" + script + "/load_once", target,
                [image, &actions](benchmark::State& state) {
                  simulated_session(state, image, actions, Load::Once);
                });
  };
  for (const std::string image : kImages) add_sessions(image, image, kShortTarget);
  add_sessions(kLongImage, kLongScript, kLongTarget);

  // The process's board time is the in-process session's: the same
  // firmware on the same script. One board lives at a time.
  double long_board = 0;
  {
    sim::Session s{std::string(kLongImage)};
    if (!play(s, scripts.at(kLongScript))) {
      std::fprintf(stderr, "sessions_bench: %s did not run to its end\n", kLongScript);
      return 1;
    }
    long_board = board_seconds(s.now());
  }
  add_session(std::string("simulator/") + kLongScript + "/process", kProcessTarget,
              [long_board](benchmark::State& state) {
                process_session(state, kLongImage, script_path(kLongScript), long_board);
              });

  const auto add_arm_sessions = [&](const std::string& image, const std::string& script,
                                    double target) {
    const Script& actions = scripts.at(script);
    add_session("arm_core/" + script + "/cold", 0, [image, &actions](benchmark::State& state) {
      arm_session(state, image, actions, Engine::EverySession);
    });
    add_session("arm_core/" + script + "/warm", target, [image, &actions](benchmark::State& state) {
      arm_session(state, image, actions, Engine::Warm);
    });
  };
  for (const std::string image : kImages) add_arm_sessions(image, image, kArmShortTarget);
  add_arm_sessions(kLongImage, kLongScript, kArmLongTarget);
  add_session(std::string("arm_core/") + kLongScript + "/warm_chip", kArmLongChipTarget,
              [&long_actions = scripts.at(kLongScript)](benchmark::State& state) {
                arm_session(state, kLongImage, long_actions, Engine::Warm, armcore::Timing::Chip);
              });

  const Script& paced = scripts.at(kPacedScript);
  add_session(std::string("simulator/") + kPacedScript + "/load_each", 0,
              [&paced](benchmark::State& state) {
                simulated_session(state, kPacedImage, paced, Load::EverySession);
              });

  for (const std::string image : kImages) {
    const std::string name = "fuzzer/" + image;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [image](benchmark::State& state) { fuzzer_run(state, image); })
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    rows.insert_or_assign(name, Row{Row::Kind::Fuzzer, kFuzzTarget});
  }
  for (const std::string image : kImages) {
    for (const int workers : {0, 1}) {
      const std::string name = "crosscheck/" + image + (workers == 0 ? "/workers" : "/one_worker");
      const int inputs = workers == 0 ? kCrosscheckInputs : kCrosscheckOneWorkerInputs;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [image, inputs, workers](benchmark::State& state) {
                                     crosscheck_run(state, image, inputs, workers);
                                   })
          ->UseRealTime()
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
      rows.insert_or_assign(
          name,
          Row{Row::Kind::Fuzzer, workers == 0 ? kCrosscheckTarget : kCrosscheckOneWorkerTarget});
    }
  }
  benchmark::RegisterBenchmark(
      "phstation/run_overhead",
      [](benchmark::State& state) { front_overhead(state, kOverheadImage); })
      ->UseRealTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  rows.insert_or_assign("phstation/run_overhead", Row{Row::Kind::Overhead, kOverheadTarget});
  add_gdb_server_rows(rows, scripts.at(kGdbImage));

  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  print_table(recorder, rows);
  std::error_code error;
  fs::remove_all(scratch(), error);
  return 0;
}
