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
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/script.h"
#include "tools/qemu_machine.h"

namespace {

constexpr int kExitNoQemu = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitParked = 3;
constexpr int kExitMaxTime = 4;

const char kUsage[] =
    "usage: phqemu IMAGE.elf [--script FILE] [--operator-out FILE] [--sensor-out FILE]\n"
    "              [--log FILE] [--max-time SECONDS] [--stack-out FILE]\n"
    "IMAGE.elf is an image's QEMU variant (build/qemu/). Without --script the\n"
    "terminal is on the operator link; Ctrl-] ends.\n";

struct Options {
  std::string elf, script, operator_out, sensor_out, log, stack_out;
  double max_time = 600;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--script" && (v = value())) {
      o.script = v;
    } else if (arg == "--operator-out" && (v = value())) {
      o.operator_out = v;
    } else if (arg == "--sensor-out" && (v = value())) {
      o.sensor_out = v;
    } else if (arg == "--log" && (v = value())) {
      o.log = v;
    } else if (arg == "--stack-out" && (v = value())) {
      o.stack_out = v;
    } else if (arg == "--max-time" && (v = value())) {
      char* end = nullptr;
      o.max_time = std::strtod(v, &end);
      if (*end != '\0' || !(o.max_time > 0)) return std::nullopt;
    } else if (!arg.empty() && arg[0] != '-' && o.elf.empty()) {
      o.elf = arg;
    } else {
      return std::nullopt;
    }
  }
  if (o.elf.empty()) return std::nullopt;
  return o;
}

uint64_t ns(double seconds) { return static_cast<uint64_t>(seconds * 1e9 + 0.5); }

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

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  return static_cast<bool>(out);
}

int run(const Options& options) {
  if (options.script.empty()) {
    phqemu::Machine machine(options.elf, true);
    if (machine.run_interactive(STDIN_FILENO, STDOUT_FILENO)) {
      std::fprintf(stderr, "\r\nphqemu: the processor parked in %s\r\n",
                   machine.parked_in().c_str());
      return kExitParked;
    }
    return 0;
  }

  std::ifstream script(options.script);
  if (!script) {
    std::fprintf(stderr, "phqemu: cannot read %s\n", options.script.c_str());
    return kExitBadInput;
  }
  std::vector<runner::Action> actions;
  try {
    actions = runner::parse_script(script);
  } catch (const runner::ScriptError& e) {
    std::fprintf(stderr, "phqemu: %s: %s\n", options.script.c_str(), e.what());
    return kExitBadInput;
  }

  phqemu::Machine machine(options.elf, false);
  if (!options.stack_out.empty()) machine.paint_stack();
  const int status = run_script(machine, actions, options.max_time);

  const std::string& op = machine.output(phqemu::Link::Operator);
  bool written = true;
  if (options.operator_out.empty()) {
    std::fwrite(op.data(), 1, op.size(), stdout);
  } else {
    written &= write_file(options.operator_out, op);
  }
  if (!options.sensor_out.empty())
    written &= write_file(options.sensor_out, machine.output(phqemu::Link::Sensor));
  if (!options.log.empty()) {
    std::string log;
    for (const phqemu::Event& e : machine.events())
      log += std::to_string(e.at_us) + " " + e.text + "\n";
    written &= write_file(options.log, log);
  }
  if (!options.stack_out.empty()) {
    const auto [used, size] = machine.stack_use();
    written &= write_file(options.stack_out, "stack " + std::to_string(used) + " of " +
                                                 std::to_string(size) + " bytes\n");
  }
  if (!written) {
    std::fputs("phqemu: cannot write an output file\n", stderr);
    return kExitBadInput;
  }
  if (status == kExitParked)
    std::fprintf(stderr, "phqemu: the processor parked in %s\n", machine.parked_in().c_str());
  if (status == kExitMaxTime) std::fputs("phqemu: --max-time of board time passed\n", stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a channel QEMU closed shows as a failed write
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
