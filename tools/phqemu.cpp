// The QEMU runner: runs a firmware image's QEMU variant in qemu-system-arm,
// driven by a simulator script (runner/script.h), and writes what crossed the
// links; without a script, this process's terminal is on the operator link.
//
// Exit status as the simulator's: 0 the script ran to its end; 2 a bad option
// or script line; 3 the processor parked in a handler; 4 --max-time of board
// time passed first; 1 QEMU could not be run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/front_end.h"
#include "runner/play_script.h"
#include "tools/qemu_machine.h"

namespace {

constexpr int kExitNoQemu = 1;
using runner::kExitBadInput;
using runner::kExitParked;

const char kUsage[] =
    "usage: phqemu IMAGE.elf [--script FILE] [--operator-out FILE] [--sensor-out FILE]\n"
    "              [--log FILE] [--max-time SECONDS] [--stack-out FILE]\n"
    "IMAGE.elf is an image's QEMU variant (build/qemu/). Without --script the\n"
    "terminal is on the operator link; Ctrl-] ends.\n";

// `image` is the path of the QEMU variant's ELF file.
struct Options : runner::Options {
  std::string stack_out;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  if (!runner::parse_options(argc, argv, o, {{.name = "--stack-out", .value = &o.stack_out}}) ||
      o.image.empty())
    return std::nullopt;
  return o;
}

// Times here are never negative, so adding a half rounds to the nearest nanosecond.
uint64_t ns(double seconds) {
  return static_cast<uint64_t>(seconds * 1e9 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}

runner::Stop stop_of(phqemu::Stop stop) {
  switch (stop) {
    case phqemu::Stop::Idle:
      return runner::Stop::Idle;
    case phqemu::Stop::Time:
      return runner::Stop::Time;
    case phqemu::Stop::Parked:
      break;
  }
  return runner::Stop::Parked;
}

// The machine as the script player's back end; its board time in nanoseconds.
class QemuScriptBoard : public runner::ScriptBoard {
 public:
  explicit QemuScriptBoard(phqemu::Machine& machine) : machine_(machine) {}

  uint64_t time_of(double seconds) const override { return ns(seconds); }
  uint64_t now() override { return machine_.now_ns(); }
  void send(runner::Link link, const std::string& bytes) override {
    machine_.send(qemu_link(link), bytes);
  }
  runner::Stop run_until(uint64_t deadline) override {
    return stop_of(machine_.run_until(deadline, false));
  }
  runner::Stop run_until_idle(uint64_t limit) override {
    return stop_of(machine_.run_until(limit, true));
  }

  std::string output(runner::Link link) const override { return machine_.output(qemu_link(link)); }
  // The machine words its events as the log does.
  std::vector<runner::LogEvent> events() const override {
    std::vector<runner::LogEvent> log;
    for (const phqemu::Event& e : machine_.events()) log.push_back({e.at_us, e.text});
    return log;
  }
  std::string parked_in() const override { return machine_.parked_in(); }

 private:
  static phqemu::Link qemu_link(runner::Link link) {
    return link == runner::Link::Operator ? phqemu::Link::Operator : phqemu::Link::Sensor;
  }
  phqemu::Machine& machine_;
};

int run(const Options& options) {
  if (options.script.empty()) {
    phqemu::Machine machine(options.image, true);
    if (machine.run_interactive(STDIN_FILENO, STDOUT_FILENO)) {
      std::fprintf(stderr, "\r\nphqemu: the processor parked in %s\r\n",
                   machine.parked_in().c_str());
      return kExitParked;
    }
    return 0;
  }

  const auto actions = runner::read_script("phqemu", options.script);
  if (!actions) return kExitBadInput;

  phqemu::Machine machine(options.image, false);
  if (!options.stack_out.empty()) machine.paint_stack();
  QemuScriptBoard board(machine);
  const int status = runner::play_script(board, *actions, options.max_time);
  bool written = runner::write_outputs(options, board);
  if (!options.stack_out.empty()) {
    const auto [used, size] = machine.stack_use();
    written &= runner::write_file(options.stack_out, "stack " + std::to_string(used) + " of " +
                                                         std::to_string(size) + " bytes\n");
  }
  return runner::end_of_run("phqemu", status, written, machine.parked_in());
}

}  // namespace

int main(int argc, char** argv) {
  // A channel QEMU closed shows as a failed write. SIGPIPE is a valid signal, so this
  // cannot fail.
  signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c)
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitBadInput;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phqemu: %s\n", e.what());
    return kExitNoQemu;
  }
}
