// How fast the simulated board runs the firmware: board seconds per wall
// second for a scripted session of each image, with the image's module loaded
// anew for every session (as phsim does) or loaded once and put back to its
// reset state; and the converting edition's session paced by waits, on the
// simulated board and under QEMU (phqemu), whose ratio compares the two.
// After the runs, a summary table goes to standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/sim_script_board.h"
#include "simboard/session.h"

namespace {

using runner::Action;
using Script = std::vector<Action>;

constexpr double kTarget = 10'000;  // board seconds per wall second the simulator should reach
constexpr double kMaxBoardSeconds = 600;
const char* const kImages[] = {"bridge_image", "quellor", "tarnwick"};
const char kQemuScript[] = "quellor_waits";
const char kQemuImage[] = "quellor";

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

size_t bytes_to_board(const Script& actions) {
  size_t n = 0;
  for (const Action& a : actions) n += a.bytes.size();
  return n;
}

double seconds_of_waits(const Script& actions) {
  double total = 0;
  for (const Action& a : actions)
    if (a.kind == Action::Kind::Wait) total += a.seconds;
  return total;
}

// The counters every session benchmark reports, from totals over its iterations.
void report(benchmark::State& state, double board, double bytes_out, double bytes_in) {
  state.counters["board_s"] = benchmark::Counter(board, benchmark::Counter::kAvgIterations);
  state.counters["x_real_time"] = benchmark::Counter(board, benchmark::Counter::kIsRate);
  state.counters["bytes_out"] = benchmark::Counter(bytes_out, benchmark::Counter::kAvgIterations);
  state.counters["bytes_in"] = benchmark::Counter(bytes_in, benchmark::Counter::kAvgIterations);
}

enum class Load { EverySession, Once };

void simulated_session(benchmark::State& state, const std::string& image, const Script& actions,
                       Load load) {
  std::optional<sim::Image> loaded;
  if (load == Load::Once) loaded.emplace(image);
  double board = 0, bytes_out = 0, bytes_in = 0;
  for (auto _ : state) {
    auto s =
        loaded ? std::make_unique<sim::Session>(*loaded) : std::make_unique<sim::Session>(image);
    if (!play(*s, actions)) {
      state.SkipWithError("the session parked in a handler or ran out of board time");
      break;
    }
    board += board_seconds(s->now());
    for (const sim::Link link : {sim::Link::Operator, sim::Link::Sensor}) {
      bytes_out += static_cast<double>(s->board().transmitted(link).size());
      bytes_in += static_cast<double>(s->board().received(link).size());
    }
  }
  report(state, board, bytes_out, bytes_in);
}

// Runs phqemu on the script; its exit status, or -1 when it could not be started.
int run_phqemu(const std::string& elf, const std::string& script, const std::string& operator_out,
               const std::string& sensor_out) {
  std::vector<std::string> args = {PHS_PHQEMU,       elf,          "--script",     script,
                                   "--operator-out", operator_out, "--sensor-out", sensor_out};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, PHS_PHQEMU, &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The whole phqemu run, QEMU's start included; its board time is the
// script's, the sum of its waits.
void qemu_session(benchmark::State& state, const Script& actions) {
  static const std::string missing_runner =
      std::string("no ") + PHS_PHQEMU +
      ": build it with `cmake --build --preset host --target phqemu`";
  static const std::string elf = std::string(PHS_QEMU_DIR) + "/" + kQemuImage + ".elf";
  static const std::string missing_elf = "no " + elf + ": build it with `./phstation build --qemu`";
  std::error_code error;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path(error) / ("phs-bench-" + std::to_string(getpid()));
  if (access(PHS_PHQEMU, X_OK) != 0) {
    state.SkipWithError(missing_runner.c_str());
  } else if (access(elf.c_str(), R_OK) != 0) {
    state.SkipWithError(missing_elf.c_str());
  } else if (error || !std::filesystem::create_directories(dir, error)) {
    state.SkipWithError("cannot make a temporary directory");
  }
  const std::string operator_out = dir / "operator.bin", sensor_out = dir / "sensor.bin";
  const double board_per_run = seconds_of_waits(actions);
  double board = 0, bytes_out = 0;
  for (auto _ : state) {
    if (run_phqemu(elf, script_path(kQemuScript), operator_out, sensor_out) != 0) {
      state.SkipWithError("phqemu failed (its message is above)");
      break;
    }
    board += board_per_run;
    bytes_out += static_cast<double>(std::filesystem::file_size(operator_out, error) +
                                     std::filesystem::file_size(sensor_out, error));
  }
  std::filesystem::remove_all(dir, error);
  report(state, board, bytes_out,
         static_cast<double>(bytes_to_board(actions)) * static_cast<double>(state.iterations()));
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

void print_table(const Recorder& recorder, const std::string& sim_name,
                 const std::string& qemu_name) {
  std::printf("\n%-34s %9s %11s %13s %9s  %s\n", "session", "board s", "wall s", "x real time",
              "bytes out", "meets 10,000x");
  for (const std::string& name : recorder.order()) {
    const auto& r = *recorder.find(name);
    if (r.error_occurred) {
      std::printf("%-34s skipped: %s\n", name.c_str(), r.error_message.c_str());
      continue;
    }
    const double wall = r.real_accumulated_time / static_cast<double>(r.iterations);
    const double board = counter(r, "board_s");
    const bool simulated = name.rfind("simulator/", 0) == 0;
    const double speed = board / wall;
    std::printf("%-34s %9.3f %11.6f %13.*f %9.0f  %s\n", name.c_str(), board, wall,
                speed < 100 ? 2 : 0, speed, counter(r, "bytes_out"),
                !simulated         ? "-"
                : speed >= kTarget ? "yes"
                                   : "NO");
  }
  std::printf(
      "\nload_each: the image's module loaded anew for every session, as phsim does\n"
      "load_once: loaded once, its data put back to the reset state for every session\n");
  const auto* sim = recorder.find(sim_name);
  const auto* qemu = recorder.find(qemu_name);
  if (sim != nullptr && qemu != nullptr && !sim->error_occurred && !qemu->error_occurred) {
    const double sim_speed = counter(*sim, "x_real_time"),
                 qemu_speed = counter(*qemu, "x_real_time");
    std::printf("simulator / QEMU on %s: %.0f (%.0f against %.2f x real time)\n", kQemuScript,
                sim_speed / qemu_speed, sim_speed, qemu_speed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  std::map<std::string, Script> scripts;
  for (const std::string name : {"bridge_image", "quellor", "tarnwick", kQemuScript}) {
    auto actions = runner::read_script("sessions_bench", script_path(name));
    if (!actions) return 2;
    scripts.emplace(name, std::move(*actions));
  }

  for (const std::string image : kImages) {
    const Script& actions = scripts.at(image);
    benchmark::RegisterBenchmark(("simulator/" + image + "/load_each").c_str(),
                                 [image, &actions](benchmark::State& state) {
                                   simulated_session(state, image, actions, Load::EverySession);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("simulator/" + image + "/load_once").c_str(),
                                 [image, &actions](benchmark::State& state) {
                                   simulated_session(state, image, actions, Load::Once);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  const Script& paced = scripts.at(kQemuScript);
  const std::string sim_name = std::string("simulator/") + kQemuScript + "/load_each";
  const std::string qemu_name = std::string("qemu/") + kQemuScript;
  benchmark::RegisterBenchmark(sim_name.c_str(),
                               [&paced](benchmark::State& state) {
                                 simulated_session(state, kQemuImage, paced, Load::EverySession);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // Each run takes seconds; three give a steady figure.
  benchmark::RegisterBenchmark(qemu_name.c_str(),
                               [&paced](benchmark::State& state) { qemu_session(state, paced); })
      ->UseRealTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);

  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  print_table(recorder, sim_name, qemu_name);
  return 0;
}
