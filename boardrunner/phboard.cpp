// The board runner: plays a simulator script (runner/script.h) on a real
// board through its serial ports, the operator link on the board's USB
// serial port and the sensor link on an optional USB-serial adapter, and
// writes what crossed the links as phsim does. The board is reset through
// OpenOCD first when it can be; board time is the wall clock's from then.
//
// Exit status as the simulator's: 0 the script ran to its end; 2 a bad option
// or script line, or an output not written; 4 --max-time passed first; 1 the
// board's port could not be found, opened or kept; 128 + N signal N ended the run.
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "boardrunner/serial_port.h"
#include "boardrunner/serial_script_board.h"
#include "hostio/run_program.h"
#include "images/image_table.h"
#include "runner/front_end.h"
#include "runner/play_script.h"
#include "runner/run_options.h"
#include "runner/terminal.h"

namespace {

constexpr int kExitNoBoard = 1;
using runner::kExitBadInput;

const char kUsage[] =
    "usage: phboard IMAGE --script FILE [--port DEVICE] [--sensor-port DEVICE]\n"
    "               [--operator-out FILE] [--sensor-out FILE] [--log FILE]\n"
    "               [--max-time SECONDS] [--idle-gap SECONDS] [--no-reset]\n"
    "IMAGE is bridge_image, quellor or tarnwick, flashed on the board; without\n"
    "--port the board's USB serial port is the one /dev/ttyACM*.\n";

// Only the converting edition sets the sensor link up, at its operator link's
// rate; with the others the sensor port takes that rate too.
bool sends_to_sensor(const images::Image& image) {
  return image.edition == images::Edition::Converting;
}

struct Options : runner::Options {
  std::string port, sensor_port;
  double idle_gap = 1.5;
  bool no_reset = false;
  const images::Image* image_info = nullptr;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  std::string idle_gap;
  const bool parsed = runner::parse_options("phboard", argc, argv, o,
                                            {{.name = "--port", .value = &o.port},
                                             {.name = "--sensor-port", .value = &o.sensor_port},
                                             {.name = "--idle-gap", .value = &idle_gap},
                                             {.name = "--no-reset", .flag = &o.no_reset}});
  if (!parsed) return std::nullopt;
  o.image_info = images::find(o.image);
  const char* wrong = nullptr;
  if (o.image_info == nullptr) {
    std::fprintf(stderr, "phboard: unknown image '%s'\n", o.image.c_str());
    return std::nullopt;
  }
  if (o.script.empty()) wrong = "--script FILE is needed";
  if (!o.sensor_out.empty() && o.sensor_port.empty())
    wrong = "--sensor-out needs --sensor-port DEVICE";
  if (wrong != nullptr) {
    std::fprintf(stderr, "phboard: %s\n", wrong);
    return std::nullopt;
  }
  if (!idle_gap.empty()) {
    const runopts::RunOption& option = runopts::option("--idle-gap");
    const std::optional<double> seconds = runopts::bounded(option, idle_gap);
    if (!seconds) {
      std::fprintf(stderr, "phboard: --idle-gap %s: expected %s\n", idle_gap.c_str(),
                   runopts::expected(option).c_str());
      return std::nullopt;
    }
    o.idle_gap = *seconds;
  }
  return o;
}

// The board's USB serial port when exactly one is plugged in; says why not.
std::optional<std::string> find_port() {
  glob_t found{};
  std::vector<std::string> ports;
  if (glob("/dev/ttyACM*", 0, nullptr, &found) == 0)
    ports.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  if (ports.size() == 1) return ports.front();
  if (ports.empty()) {
    std::fputs(
        "phboard: no board's USB serial port (/dev/ttyACM*): plug the board in, or name its port "
        "with --port DEVICE\n",
        stderr);
  } else {
    std::string names;
    for (const std::string& p : ports) names += " " + p;
    std::fprintf(stderr, "phboard: several USB serial ports (%s): name the board's with --port\n",
                 names.c_str() + 1);
  }
  return std::nullopt;
}

// The last line of `text` that is not empty.
std::string last_line(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t begin = text.find_last_of('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// Resets the board through OpenOCD on its debug USB port and lets it run;
// says on stderr why not when OpenOCD is not installed, finds no board or
// takes longer than `kLimit`.
bool reset_board() {
  constexpr auto kLimit = std::chrono::seconds(30);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t pid = hostio::start_program(
      {"openocd", "-f", "board/ti_ek-tm4c123gxl.cfg", "-c", "init; reset run; shutdown"},
      {{0, "/dev/null"}, {1, out[1]}, {2, out[1]}});
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    std::fputs("phboard: no openocd (sudo apt-get install -y openocd): the board was not reset\n",
               stderr);
    return false;
  }
  std::string said;
  const auto end = std::chrono::steady_clock::now() + kLimit;
  bool late = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > end) {
      late = true;
      kill(pid, SIGKILL);
      break;
    }
    if (p.revents == 0) continue;
    char text[4096];
    const ssize_t n = read(out[0], text, sizeof text);
    if (n <= 0) break;
    said.append(text, static_cast<size_t>(n));
  }
  close(out[0]);
  const int status = hostio::wait_for(pid);
  if (!late && status == 0) {
    std::fputs("phboard: the board was reset through OpenOCD\n", stderr);
    return true;
  }
  const std::string why = late ? "it took over 30 s" : last_line(said);
  std::fprintf(stderr, "phboard: OpenOCD did not reset a board (%s): the board was not reset\n",
               why.empty() ? "it said nothing" : why.c_str());
  return false;
}

// Whether the run can play the script's `sensor` lines: only with the sensor
// link's port; says which line when not.
bool sensor_lines_playable(const Options& options, const std::vector<runner::Action>& actions) {
  if (!options.sensor_port.empty()) return true;
  const auto sensor = std::find_if(actions.begin(), actions.end(), [](const runner::Action& a) {
    return a.kind == runner::Action::Kind::Sensor;
  });
  if (sensor == actions.end()) return true;
  std::fprintf(stderr, "phboard: %s: line %d: sensor needs --sensor-port DEVICE\n",
               options.script.c_str(), sensor->line);
  return false;
}

int run(Options& options) {
  const std::optional<std::vector<runner::Action>> actions =
      runner::read_script("phboard", options.script);
  if (!actions || !sensor_lines_playable(options, *actions)) return kExitBadInput;
  if (options.port.empty()) {
    const std::optional<std::string> port = find_port();
    if (!port) return kExitNoBoard;
    options.port = *port;
  }
  const unsigned baud = options.image_info->baud;
  std::optional<phboard::SerialPort> operator_port, sensor_port;
  try {
    operator_port.emplace(options.port, baud);
    if (!options.sensor_port.empty()) sensor_port.emplace(options.sensor_port, baud);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "phboard: %s\n", e.what());
    return kExitNoBoard;
  }
  runner::OutputFiles files("phboard");
  if (!runner::open_outputs(options, files)) return kExitBadInput;

  const runner::QuitSignals signals;
  phboard::QuietGap gap{options.idle_gap, options.idle_gap + 3,
                        sends_to_sensor(*options.image_info) && !sensor_port};
  phboard::SerialScriptBoard board(*operator_port, sensor_port ? &*sensor_port : nullptr, gap,
                                   signals);
  // What came before the reset is not the session's; without a reset, what
  // the board sent before the port was opened is.
  bool reset = false;
  if (options.no_reset) {
    std::fputs("phboard: --no-reset: the board was not reset\n", stderr);
  } else {
    operator_port->discard_input();
    if (sensor_port) sensor_port->discard_input();
    reset = reset_board();
  }
  board.start();
  std::fprintf(stderr, "phboard: %s on %s at %u baud, board time from %s\n", options.image.c_str(),
               options.port.c_str(), baud, reset ? "its reset" : "now");
  int status = 0;
  try {
    status = runner::play_script(board, *actions, options.max_time);
  } catch (const phboard::Interrupted& stop) {
    return 128 + stop.signal;
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "phboard: %s\n", e.what());
    return kExitNoBoard;
  }
  runner::write_outputs(options, board, files);
  return runner::end_of_run("phboard", status, files.close(), options.max_time, board.parked_in());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitBadInput;
  }
  return run(*options);
}
