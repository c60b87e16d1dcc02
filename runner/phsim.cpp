// The simulator's front end: runs one firmware image on the simulated board,
// driven by a script, and writes what crossed the links; or, with
// --interactive, with this process's terminal on the operator link and board
// time following the wall clock.
//
// Exit status: 0 the script ran to its end; 2 a bad option or script line;
// 3 the processor parked in a handler; 4 --max-time of board time passed first.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "runner/front_end.h"
#include "simboard/session.h"

namespace {

using runner::kExitBadInput;
using runner::kExitMaxTime;
using runner::kExitParked;

const char kUsage[] =
    "usage: phsim IMAGE --script FILE [--operator-out FILE] [--sensor-out FILE]\n"
    "             [--log FILE] [--max-time SECONDS]\n"
    "       phsim IMAGE --interactive\n"
    "IMAGE is bridge_image, quellor or tarnwick.\n";

struct Options : runner::Options {
  bool interactive = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  if (!runner::parse_options(argc, argv, o, {{.name = "--interactive", .flag = &o.interactive}}))
    return std::nullopt;
  const bool known = o.image == "bridge_image" || o.image == "quellor" || o.image == "tarnwick";
  if (!known || o.script.empty() == !o.interactive) return std::nullopt;
  return o;
}

std::string log_line(const sim::Event& e) {
  char line[96];
  const unsigned long long us = e.at / (sim::kClockHz / 1'000'000);
  switch (e.kind) {
    case sim::Event::Kind::LedOn:
      std::snprintf(line, sizeof line, "%llu led on\n", us);
      break;
    case sim::Event::Kind::LedOff:
      std::snprintf(line, sizeof line, "%llu led off\n", us);
      break;
    case sim::Event::Kind::Tx:
    case sim::Event::Kind::Rx:
      std::snprintf(line, sizeof line, "%llu %s %s %02X\n", us,
                    e.kind == sim::Event::Kind::Tx ? "tx" : "rx", sim::link_name(e.link), e.byte);
      break;
    case sim::Event::Kind::Halt:
      std::snprintf(line, sizeof line, "%llu halt %s\n", us, e.name.c_str());
      break;
  }
  return line;
}

// Runs the script; returns the exit status.
int run_script(sim::Session& session, const std::vector<runner::Action>& actions, double max_time) {
  const sim::Cycles limit = sim::seconds(max_time);
  using Kind = runner::Action::Kind;
  for (const runner::Action& a : actions) {
    sim::Stop stop = sim::Stop::Idle;
    switch (a.kind) {
      case Kind::Send:
        session.send(sim::Link::Operator, a.bytes);
        continue;
      case Kind::Sensor:
        session.send(sim::Link::Sensor, a.bytes);
        continue;
      case Kind::Wait: {
        const sim::Cycles until = session.now() + sim::seconds(a.seconds);
        stop = session.board().run_until(std::min(until, limit));
        if (stop == sim::Stop::Time && until > limit) return kExitMaxTime;
        break;
      }
      case Kind::Idle:
        stop = session.run_until_idle(limit);
        if (stop == sim::Stop::Time) return kExitMaxTime;
        break;
    }
    if (stop == sim::Stop::Parked) return kExitParked;
  }
  switch (session.run_until_idle(limit)) {
    case sim::Stop::Parked:
      return kExitParked;
    case sim::Stop::Time:
      return kExitMaxTime;
    case sim::Stop::Idle:
      break;
  }
  return 0;
}

// The terminal's keys go to the operator link as they come; board time
// follows the wall clock, so pauses last as long as on the board. Ctrl-] or
// the end of input ends the run.
int run_interactive(sim::Session& session) {
  constexpr char kQuit = 0x1D;
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  size_t shown = 0;
  for (;;) {
    char keys[64];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n == 0) return 0;
    if (n > 0) {
      const std::string typed(keys, static_cast<size_t>(n));
      const size_t quit = typed.find(kQuit);
      session.send(sim::Link::Operator, typed.substr(0, quit));
      if (quit != std::string::npos) return 0;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const sim::Stop stop = session.board().run_until(sim::microseconds(static_cast<double>(us)));
    const std::string out = session.output(sim::Link::Operator);
    if (out.size() > shown) {
      std::fwrite(out.data() + shown, 1, out.size() - shown, stdout);
      std::fflush(stdout);
      shown = out.size();
    }
    if (stop == sim::Stop::Parked) return kExitParked;
    usleep(5000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitBadInput;
  }
  if (options->interactive) {
    sim::Session session(options->image);
    const int status = run_interactive(session);
    if (status == kExitParked)
      std::fprintf(stderr, "\r\nphsim: the processor parked in %s\r\n",
                   session.board().parked_in().c_str());
    return status;
  }
  const auto actions = runner::read_script("phsim", options->script);
  if (!actions) return kExitBadInput;

  sim::Session session(options->image);
  const int status = run_script(session, *actions, options->max_time);

  std::string log;
  for (const sim::Event& e : session.board().events()) log += log_line(e);
  const bool written = runner::write_outputs(*options, session.output(sim::Link::Operator),
                                             session.output(sim::Link::Sensor), log);
  return runner::end_of_run("phsim", status, written, session.board().parked_in());
}
