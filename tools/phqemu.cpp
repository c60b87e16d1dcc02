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
#include "tools/qemu_machine.h"

namespace {

constexpr int kExitNoQemu = 1;
using runner::kExitBadInput;
using runner::kExitMaxTime;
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

int run_script(phqemu::Machine& machine, const std::vector<runner::Action>& actions,
               double max_time) {
  using phqemu::Link;
  using phqemu::Stop;
  using Kind = runner::Action::Kind;
  const uint64_t limit = ns(max_time);
  for (const runner::Action& a : actions) {
    Stop stop = Stop::Idle;
    switch (a.kind) {
      case Kind::Send:
        machine.send(Link::Operator, a.bytes);
        continue;
      case Kind::Sensor:
        machine.send(Link::Sensor, a.bytes);
        continue;
      case Kind::Wait: {
        const uint64_t until = machine.now_ns() + ns(a.seconds);
        stop = machine.run_until(std::min(until, limit), false);
        if (stop == Stop::Time && until > limit) return kExitMaxTime;
        break;
      }
      case Kind::Idle:
        stop = machine.run_until(limit, true);
        if (stop == Stop::Time) return kExitMaxTime;
        break;
    }
    if (stop == Stop::Parked) return kExitParked;
  }
  switch (machine.run_until(limit, true)) {
    case Stop::Parked:
      return kExitParked;
    case Stop::Time:
      return kExitMaxTime;
    case Stop::Idle:
      break;
  }
  return 0;
}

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
  const int status = run_script(machine, *actions, options.max_time);

  std::string log;
  for (const phqemu::Event& e : machine.events())
    log += std::to_string(e.at_us) + " " + e.text + "\n";
  bool written = runner::write_outputs(options, machine.output(phqemu::Link::Operator),
                                       machine.output(phqemu::Link::Sensor), log);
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
