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

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/terminal.h"
#include "tools/elf_image.h"
#include "tools/qemu_machine.h"
#include "tools/qemu_script_board.h"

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
  if (!runner::parse_options("phqemu", argc, argv, o,
                             {{.name = "--stack-out", .value = &o.stack_out}}) ||
      o.image.empty())
    return std::nullopt;
  return o;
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

// The keys of this process's input, passed on to the machine through a pipe
// that a quit signal or the end of input closes: the machine's loop then
// ends as at the end of its input.
class KeyRelay {
 public:
  explicit KeyRelay(const runner::QuitSignals& signals) {
    if (pipe2(keys_, O_CLOEXEC) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipe");
    relay_ = std::thread([this, quit = signals.fd()] { pass_keys(quit); });
  }
  ~KeyRelay() {
    // Closed first, the pipe cannot hold the relay in a write.
    close(keys_[0]);
    keys_[0] = -1;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(stop_[1], &byte, 1);
    relay_.join();
    for (int fd : {keys_[0], keys_[1], stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  KeyRelay(const KeyRelay&) = delete;
  KeyRelay& operator=(const KeyRelay&) = delete;

  int fd() const { return keys_[0]; }

 private:
  void pass_keys(int quit) {
    for (;;) {
      pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {quit, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if ((fds[1].revents | fds[2].revents) != 0) break;
      if (fds[0].revents == 0) continue;
      char keys[64];
      const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || write(keys_[1], keys, static_cast<size_t>(n)) != n) break;
    }
    close(keys_[1]);
    keys_[1] = -1;
  }

  int keys_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::thread relay_;
};

// This process's terminal on the operator link, raw while the run lasts (and
// restored however it ends), until Ctrl-], the end of input, a quit signal
// or a parked processor: exit status 0, 0, 128 + the signal or 3.
int run_interactive(const std::string& image) {
  phqemu::Machine machine(image, true);
  const runner::QuitSignals signals;
  const runner::RawTerminal raw(STDIN_FILENO);
  std::fprintf(stderr, "phqemu: %s in QEMU; Ctrl-] quits\r\n", image.c_str());
  bool parked = false;
  try {
    const KeyRelay keys(signals);
    parked = machine.run_interactive(keys.fd(), STDOUT_FILENO);
  } catch (const std::runtime_error&) {
    // A signal from the terminal may have ended QEMU first.
    if (signals.signal() == 0) throw;
  }
  if (signals.signal() != 0) return 128 + signals.signal();
  if (!parked) return 0;
  std::fprintf(stderr, "\r\nphqemu: the processor parked in %s\r\n", machine.parked_in().c_str());
  return kExitParked;
}

int run(const Options& options) {
  std::optional<std::vector<runner::Action>> actions;
  if (!options.script.empty() && !(actions = runner::read_script("phqemu", options.script)))
    return kExitBadInput;
  if (!usable_image(options)) return kExitBadInput;

  if (!actions) return run_interactive(options.image);

  phqemu::Machine machine(options.image, false);
  runner::OutputFiles files("phqemu");
  if (!runner::open_outputs(options, files) || !files.open(options.stack_out)) return kExitBadInput;
  if (!options.stack_out.empty()) machine.paint_stack();
  phqemu::QemuScriptBoard board(machine);
  const int status = runner::play_script(board, *actions, options.max_time);
  runner::write_outputs(options, board, files);
  if (!options.stack_out.empty()) {
    const auto [used, size] = machine.stack_use();
    files.write(options.stack_out,
                "stack " + std::to_string(used) + " of " + std::to_string(size) + " bytes\n");
  }
  return runner::end_of_run("phqemu", status, files.close(), machine.parked_in());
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
