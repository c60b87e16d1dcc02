// The QEMU runner: runs a firmware image's QEMU variant in qemu-system-arm,
// driven by a simulator script (runner/script.h), and writes what crossed the
// links; without a script, this process's terminal is on the operator link,
// in raw mode, as the simulator's interactive runs have it.
//
// Exit status as the simulator's: 0 the script ran to its end; 2 a bad option
// or script line, an image that cannot be run or an output not written; 3 the processor parked in a
// handler; 4 --max-time of board time passed first; 1 QEMU could not be run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostio/write_all.h"
#include "imagetools/elf_image.h"
#include "qemurunner/qemu_machine.h"
#include "qemurunner/qemu_script_board.h"
#include "runner/front_end.h"
#include "runner/live_session.h"
#include "runner/play_script.h"
#include "runner/status_line.h"
#include "runner/terminal.h"

namespace {

constexpr int kExitNoQemu = 1;
using runner::kExitBadInput;
using runner::kExitParked;

const char kUsage[] =
    "usage: phqemu IMAGE.elf --script FILE [--operator-out FILE] [--sensor-out FILE]\n"
    "              [--log FILE] [--max-time SECONDS] [--stack-out FILE]\n"
    "       phqemu IMAGE.elf [--pty] [--fast] [--quiet]\n"
    "IMAGE.elf is an image's QEMU variant (build/qemu/). Without --script the\n"
    "terminal (or with --pty a pseudo-terminal) is on the operator link;\n"
    "Ctrl-T h shows the runner's keys, Ctrl-] quits.\n";

// `image` is the path of the QEMU variant's ELF file.
struct Options : runner::Options {
  std::string stack_out;
  bool pty = false, fast = false, quiet = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  std::string speed, ph, vcd;
  bool no_sensor = false;
  const bool parsed = runner::parse_options("phqemu", argc, argv, o,
                                            {{.name = "--stack-out", .value = &o.stack_out},
                                             {.name = "--pty", .flag = &o.pty},
                                             {.name = "--fast", .flag = &o.fast},
                                             {.name = "--quiet", .flag = &o.quiet},
                                             {.name = "--no-sensor", .flag = &no_sensor},
                                             {.name = "--speed", .value = &speed},
                                             {.name = "--ph", .value = &ph},
                                             {.name = "--vcd", .value = &vcd}});
  if (!parsed || o.image.empty()) return std::nullopt;
  return o;
}

// The simulator's options that QEMU cannot take, and why; the live ones
// only without a script. Says which, and false, when one is given.
bool options_qemu_takes(int argc, char** argv, const Options& o) {
  struct Refused {
    const char* name;
    const char* why;
  };
  const Refused refused[] = {
      {"--speed", "QEMU's board time follows the wall clock (or, with --fast, the host's pace)"},
      {"--ph", "QEMU has no sensor circuit on the sensor link, which stays silent"},
      {"--no-sensor", "QEMU's sensor link is always silent"},
      {"--vcd", "QEMU gives no line-level trace of the UARTs"},
  };
  for (int i = 1; i < argc; ++i) {
    for (const Refused& r : refused) {
      if (std::string(argv[i]) != r.name) continue;
      std::fprintf(stderr, "phqemu: %s: not in QEMU: %s\n", r.name, r.why);
      return false;
    }
  }
  if (!o.script.empty() && (o.pty || o.fast || o.quiet)) {
    std::fprintf(stderr, "phqemu: --pty, --fast and --quiet only without --script\n");
    return false;
  }
  return true;
}

// Whether `path` is an ELF file the machine can run, with a stack section
// when its use is to be reported; says why not.
bool usable_image(const Options& options) {
  if (!runner::read_file("phqemu", options.image)) return false;
  try {
    const elf::Image image(options.image);
    if (!options.stack_out.empty() && image.section(".stack") == nullptr) {
      std::fprintf(stderr, "phqemu: %s has no .stack section for --stack-out\n",
                   options.image.c_str());
      return false;
    }
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "phqemu: %s\n", e.what());
    return false;
  }
  return true;
}

// The application's phase flags where the image has them (0 where not).
std::vector<uint32_t> flag_addresses(const elf::Image& image) {
  std::vector<uint32_t> addresses;
  for (const char* name : {"ready", "pH_READY", "setup", "count"}) {
    const elf::Symbol* s = image.symbol(name);
    addresses.push_back(s != nullptr ? s->value : 0);
  }
  return addresses;
}

// A terminal on the operator link: this process's own (raw while the run
// lasts, restored however it ends) or, with --pty, a pseudo-terminal for a
// terminal program, the processor held at reset until one opens it. Runs
// until a quit key, the end of input, a quit signal or a parked processor:
// exit status 0, 0, 128 + the signal or 3.
int run_interactive(const Options& options) {
  const runner::QuitSignals signals;
  const std::string image = runner::image_name(options.image);
  runner::LiveLink link;
  if (!runner::open_live_link("phqemu", image, options.pty, link)) return kExitBadInput;
  const int in = link.in, out = link.out;
  std::optional<runner::PseudoTerminal>& pty = link.pty;
  phqemu::Machine machine(options.image, true, "qemu-system-arm", !options.fast);
  const runner::RawTerminal raw(options.pty ? -1 : STDIN_FILENO);
  if (!options.pty && isatty(STDOUT_FILENO)) hostio::write_some(STDOUT_FILENO, "\x1b[H\x1b[2J");
  runner::StatusLine status(runner::live_status_place(options.quiet, options.pty), STDERR_FILENO);
  runner::live_banner(status, options.pty, "phqemu", image + " in QEMU");
  const runner::Firmware firmware = runner::firmware_of(image);
  runner::MenuKeys keys(!options.pty);
  runner::StatusText text;
  text.image = image + " in QEMU";
  runner::live_keys(text, options.pty);
  text.link = "sensor";
  const std::vector<uint32_t> flags = flag_addresses(machine.image());

  bool held = options.pty, input_open = true, greeted = false;
  size_t shown = 0;
  auto checked = std::chrono::steady_clock::now();
  std::string typed;
  try {
    if (!held) machine.live_resume();
    for (;;) {
      if (signals.signal() != 0) break;
      if (held) {
        if (!pty->opened()) {
          text.phase = "held at reset until a terminal program opens " + pty->path();
          status.show(text);
          pollfd p{signals.fd(), POLLIN, 0};
          poll(&p, 1, 10);
          continue;
        }
        held = false;
        machine.live_resume();
      }
      pollfd fds[2] = {{input_open ? in : -1, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
      if (poll(fds, 2, 0) > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[64];
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0 && !options.pty) return 0;
        if (n > 0) typed.assign(buffer, static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) input_open = false;
      }
      while (!typed.empty()) {
        std::string rest;
        const runner::MenuKeys::Result r = keys.take(typed, rest);
        typed = rest;
        if (!r.to_board.empty()) machine.live_send(r.to_board);
        using Command = runner::MenuKeys::Command;
        if (r.command == Command::Help)
          hostio::write_some(out, runner::help_text(firmware, !options.pty));
        if (r.command == Command::Unknown) hostio::write_some(out, runner::kMenuKeysShort);
        if (r.command == Command::Quit) return 0;
        if (r.command == Command::Reset) {
          machine.reset();
          shown = 0;
          greeted = false;
          if (!options.pty) {
            hostio::write_some(out, "\x1b[H\x1b[2J");
            status.redraw();
          }
          machine.live_resume();
        }
      }
      if (!machine.live_step(10)) break;
      const std::string& bytes = machine.output(phqemu::Link::Operator);
      if (bytes.size() > shown) {
        const size_t written = hostio::write_some(out, bytes.substr(shown));
        if (!options.pty) status.passed(bytes.data() + shown, written);
        shown += written;
      }
      // The phase, from the application's flags, read a few times a second.
      const auto now = std::chrono::steady_clock::now();
      if (status.shown() && now - checked > std::chrono::milliseconds(200)) {
        checked = now;
        const phqemu::Machine::LiveState live = machine.live_state(flags);
        runner::FirmwareState state;
        if (live.words.size() == flags.size()) {
          const auto word = [&](size_t i) {
            return flags[i] != 0 ? static_cast<int>(live.words[i]) : 0;
          };
          state.ready = word(0);
          state.ph_ready = word(1);
          state.setup = word(2);
          state.count = word(3);
        }
        greeted = greeted || state.ready == 1;
        state.greeted = greeted;
        state.waiting = !live.pausing;
        text.phase = runner::phase(firmware, state);
      }
      // QEMU's sensor link carries the firmware's requests; nothing answers them.
      text.tails = {{"to", runner::shown_bytes(machine.output(phqemu::Link::Sensor))}};
      status.show(text);
    }
  } catch (const std::runtime_error&) {
    // A signal from the terminal may have ended QEMU first.
    if (signals.signal() == 0) throw;
  }
  if (signals.signal() != 0) return 128 + signals.signal();
  std::fprintf(stderr, "\r\nphqemu: the processor parked in %s\r\n", machine.parked_in().c_str());
  return kExitParked;
}

int run(const Options& options) {
  // A quit signal ends a scripted run after its step, what it wrote kept, and
  // QEMU ends with the machine before phqemu does.
  std::optional<runner::QuitSignals> signals;
  if (!options.script.empty()) signals.emplace();
  std::optional<std::vector<runner::Action>> actions;
  if (!options.script.empty() && !(actions = runner::read_script("phqemu", options.script)))
    return kExitBadInput;
  if (!usable_image(options)) return kExitBadInput;

  if (!actions) return run_interactive(options);

  runner::OutputFiles files("phqemu");
  if (!runner::open_outputs(options, files) || !files.open(options.stack_out)) return kExitBadInput;
  phqemu::Machine machine(options.image, false);
  if (!options.stack_out.empty()) machine.paint_stack();
  phqemu::QemuScriptBoard board(machine);
  int status = 0;
  try {
    status = runner::play_script(board, *actions, options.max_time, &runner::QuitSignals::pending);
  } catch (const std::exception&) {
    // A signal from the terminal may have ended QEMU first.
    if (signals->signal() == 0) throw;
    status = 128 + signals->signal();
  }
  runner::write_outputs(options, board, files);
  if (!options.stack_out.empty() && status < 128) {
    const auto [used, size] = machine.stack_use();
    files.write(options.stack_out,
                "stack " + std::to_string(used) + " of " + std::to_string(size) + " bytes\n");
  }
  return runner::end_of_run("phqemu", status, files.close(), options.max_time, machine.parked_in());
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
  if (!options_qemu_takes(argc, argv, *options)) return kExitBadInput;
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phqemu: %s\n", e.what());
    return kExitNoQemu;
  }
}
