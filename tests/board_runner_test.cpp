// The board runner, phboard, without a board: on the simulated board's own
// pseudo-terminal it puts the bytes of the scripted simulator's run of each
// golden session on the operator link, and its idle waits out the firmware's
// pauses; against pseudo-terminals that this test answers as a board would,
// it carries both links, logs what a serial port shows, resets through
// OpenOCD when there is one, and ends with the simulator's exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostio/run_program.h"
#include "runner/script.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string session(const std::string& image) {
  return std::string(PHS_SESSION_DIR "/") + image + ".txt";
}

// What one phboard run left.
struct Outcome {
  int status = -1;
  std::string operator_bytes, sensor_bytes, log, errors;
};

// Runs phboard on `image` with `script` and `options`, outputs in `dir`, in an
// environment whose PATH is `path`.
Outcome run_phboard(const std::string& dir, const std::string& image, const std::string& script,
                    std::vector<std::string> options, const std::string& path = "/nonexistent") {
  std::vector<std::string> args = {PHBOARD, image, "--script", script};
  args.insert(args.end(), options.begin(), options.end());
  std::string path_entry = "PATH=" + path;
  char* env[] = {path_entry.data(), nullptr};
  Outcome r;
  r.status = run_program(args, STDERR_FILENO, dir + "err", env);
  r.operator_bytes = slurp(dir + "op");
  r.sensor_bytes = slurp(dir + "sensor");
  r.log = slurp(dir + "log");
  r.errors = slurp(dir + "err");
  return r;
}

// The log's lines that start with `words` after the time.
int count_events(const std::string& log, const std::string& words) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.substr(line.find(' ') + 1).starts_with(words)) ++n;
  return n;
}

// Whether the log's times never go back.
bool times_in_order(const std::string& log) {
  std::istringstream in(log);
  long last = 0;
  for (std::string line; std::getline(in, line);) {
    const long t = std::stol(line);
    if (t < last) return false;
    last = t;
  }
  return true;
}

// --- On the simulated board's pseudo-terminal ---------------------------------

// phsim on `image` with its operator link on a pseudo-terminal, run live.
class LiveSimulator {
 public:
  LiveSimulator(const std::string& image, bool fast) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {PHSIM, image, "--interactive", "--pty", "--no-sensor"};
    if (fast) args.emplace_back("--fast");
    pid_ = hostio::start_program(
        args, {{STDIN_FILENO, "/dev/null"}, {STDOUT_FILENO, out[1]}, {STDERR_FILENO, "/dev/null"}});
    close(out[1]);
    // Its first line names the pseudo-terminal.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!path_.ends_with('\n') && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, 50) > 0 && read(out[0], &c, 1) == 1) path_ += c;
    }
    close(out[0]);
    if (path_.ends_with('\n')) path_.pop_back();
  }
  ~LiveSimulator() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  LiveSimulator(const LiveSimulator&) = delete;
  LiveSimulator& operator=(const LiveSimulator&) = delete;

  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// What a scripted simulator run of `script` puts on `image`'s operator link.
std::string scripted(const std::string& dir, const std::string& image, const std::string& script) {
  const int status = run_program({PHSIM, image, "--script", script, "--operator-out", dir + "sim"},
                                 STDERR_FILENO, dir + "sim_err");
  return status == 0 ? slurp(dir + "sim") : "<phsim failed: " + slurp(dir + "sim_err") + ">";
}

// The bytes a script sends on the operator link.
size_t bytes_sent(const std::string& script) {
  std::ifstream in(script);
  size_t n = 0;
  for (const runner::Action& a : runner::parse_script(in))
    if (a.kind == runner::Action::Kind::Send) n += a.bytes.size();
  return n;
}

// A session played on the live simulator through its pseudo-terminal, as it
// would be on a board's USB serial port: the operator link's bytes are the
// scripted run's. The live board may start when the pseudo-terminal is
// first opened or before; either way its greeting is part of the session.
void expect_scripted_bytes(const std::string& image, const std::string& script, bool fast) {
  const ScratchDir scratch;
  const LiveSimulator simulator(image, fast);
  ASSERT_FALSE(simulator.path().empty()) << "phsim --pty named no pseudo-terminal";
  const Outcome board = run_phboard(scratch.path, image, script,
                                    {"--port", simulator.path(), "--no-reset", "--operator-out",
                                     scratch.path + "op", "--log", scratch.path + "log"});
  ASSERT_EQ(board.status, 0) << board.errors;
  EXPECT_EQ(board.operator_bytes, scripted(scratch.path, image, script));
  // The log shows what the port carried, each byte once, and no LED.
  EXPECT_EQ(count_events(board.log, "tx operator "), static_cast<int>(board.operator_bytes.size()));
  EXPECT_EQ(count_events(board.log, "rx operator "), static_cast<int>(bytes_sent(script)));
  EXPECT_EQ(count_events(board.log, "led "), 0);
  EXPECT_TRUE(times_in_order(board.log)) << board.log;
  EXPECT_NE(board.errors.find("the board was not reset"), std::string::npos) << board.errors;
}

class BoardGoldenSession : public ::testing::TestWithParam<const char*> {};

TEST_P(BoardGoldenSession, OnTheLiveSimulatorsPortGivesTheScriptedRunsBytes) {
  expect_scripted_bytes(GetParam(), session(GetParam()), true);
}

INSTANTIATE_TEST_SUITE_P(Images, BoardGoldenSession,
                         testing::Values("bridge_image", "quellor", "tarnwick"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// At the simulator's own pace the firmware pauses 1 s after each block, and
// the converting edition takes a key sent during its greeting's pause as a
// command line's start: each idle must outlast the pauses.
TEST(BoardIdle, WaitsOutTheFirmwaresPauses) {
  const ScratchDir scratch;
  const std::string script = scratch.path + "script.txt";
  std::ofstream(script) << "idle\nsend \"k\"\nidle\nsend \"Q\\r\"\nidle\n";
  expect_scripted_bytes("quellor", script, false);
}

// --- Against pseudo-terminals answered by the test --------------------------------

// Two pseudo-terminals, raw, standing in for the board's USB serial port and
// the sensor link's adapter: every byte that phboard sends on either comes
// back upper-cased on the same link, and `hang_up` makes the first one end
// the operator link instead, as an unplugged board does.
class FakeBoard {
 public:
  explicit FakeBoard(bool hang_up = false) : hang_up_(hang_up) {
    termios raw{};
    cfmakeraw(&raw);
    for (Port& p : ports_) {
      char name[64];
      if (openpty(&p.master, &p.slave, name, &raw, nullptr) != 0) return;
      // phboard must not inherit the controlling side, or it would never hang up.
      fcntl(p.master, F_SETFD, FD_CLOEXEC);
      fcntl(p.slave, F_SETFD, FD_CLOEXEC);
      p.path = name;
    }
    answer_ = std::thread([this] { answer(); });
  }
  ~FakeBoard() {
    stop_ = true;
    if (answer_.joinable()) answer_.join();
    for (Port& p : ports_) {
      if (p.master >= 0) close(p.master);
      if (p.slave >= 0) close(p.slave);
    }
  }
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;

  bool ready() const { return answer_.joinable(); }
  size_t heard() const { return heard_; }
  const std::string& operator_port() const { return ports_[0].path; }
  const std::string& sensor_port() const { return ports_[1].path; }
  // Puts `bytes` on the operator link now, as a board that is running does.
  void say(const std::string& bytes) {
    ASSERT_EQ(write(ports_[0].master, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  struct Port {
    int master = -1, slave = -1;
    std::string path;
  };

  void answer() {
    while (!stop_) {
      pollfd fds[2] = {{ports_[0].master, POLLIN, 0}, {ports_[1].master, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        char bytes[64];
        const ssize_t n = read(ports_[i].master, bytes, sizeof bytes);
        if (n <= 0) continue;
        heard_ += static_cast<size_t>(n);
        if (hang_up_) {
          close(ports_[0].master);
          close(ports_[0].slave);
          ports_[0].master = ports_[0].slave = -1;
          return;
        }
        for (ssize_t k = 0; k < n; ++k)
          bytes[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[k])));
        [[maybe_unused]] const ssize_t written = write(ports_[i].master, bytes, n);
      }
    }
  }

  bool hang_up_;
  Port ports_[2];
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> heard_ = 0;
  std::thread answer_;
};

TEST(BoardLinks, EachCarriesItsBytesBothWaysAndTheLogShowsThem) {
  const ScratchDir scratch;
  const FakeBoard board;
  ASSERT_TRUE(board.ready());
  const std::string script = scratch.path + "script.txt";
  std::ofstream(script) << "send \"ab\"\nsensor \"r\\r\"\nidle\n";
  const Outcome r =
      run_phboard(scratch.path, "quellor", script,
                  {"--port", board.operator_port(), "--sensor-port", board.sensor_port(),
                   "--no-reset", "--idle-gap", "0.2", "--operator-out", scratch.path + "op",
                   "--sensor-out", scratch.path + "sensor", "--log", scratch.path + "log"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.operator_bytes, "AB");
  EXPECT_EQ(r.sensor_bytes, "R\r");
  for (const char* words : {"rx operator 61", "rx operator 62", "rx sensor 72", "rx sensor 0D",
                            "tx operator 41", "tx operator 42", "tx sensor 52", "tx sensor 0D"})
    EXPECT_EQ(count_events(r.log, words), 1) << words << " in\n" << r.log;
  EXPECT_LT(r.log.find("rx operator 61"), r.log.find("tx operator 41"));
  EXPECT_TRUE(times_in_order(r.log)) << r.log;
}

// A script's idle ends once the links have been quiet for the gap: 3 s more
// after a byte from the sensor link, whose blocks the firmware follows with
// a 3 s pause.
TEST(BoardIdle, LastsTheGapAndLongerAfterTheSensorLink) {
  struct Case {
    const char* script;
    bool sensor;
    // Seconds the run may take: the board runner's idle is wall time by
    // nature. Each upper bound is the next rule's lower one, so a loaded
    // machine has slack and a gap kept too long still shows.
    double low, high;
  };
  const Case cases[] = {
      {"send \"a\"\nidle\n", false, 0.3, 3.2},
      {"send \"a\"\nidle\n", true, 0.3, 3.2},
      {"sensor \"a\"\nidle\n", true, 3.3, 6.2},
  };
  for (const Case& c : cases) {
    const ScratchDir scratch;
    const FakeBoard board;
    ASSERT_TRUE(board.ready());
    const std::string script = scratch.path + "script.txt";
    std::ofstream(script) << c.script;
    std::vector<std::string> options = {
        "--port", board.operator_port(), "--no-reset",       "--idle-gap",
        "0.3",    "--operator-out",      scratch.path + "op"};
    if (c.sensor) options.insert(options.end(), {"--sensor-port", board.sensor_port()});
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run_phboard(scratch.path, "bridge_image", script, options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << c.script << r.errors;
    EXPECT_GE(took.count(), c.low) << c.script;
    EXPECT_LE(took.count(), c.high) << c.script;
  }
}

// The board is reset through OpenOCD when there is one: what it sent before
// the reset is dropped, and board time starts at the reset. Without OpenOCD,
// or when it finds no board, the run says so and goes on.
TEST(BoardReset, ThroughOpenOcdWhenItAnswersElseSaidSo) {
  struct Case {
    const char* what;
    const char* openocd;  // the stand-in's script; nullptr: none on PATH
    std::vector<std::string> options;
    const char* operator_bytes;
    const char* message;
  };
  const Case cases[] = {
      // The stand-in's "new" reaches the test's board, which answers "NEW".
      {"a board answers",
       "printf new > \"$PORT\"; echo \"$@\" > \"$ARGS\"",
       {},
       "NEW",
       "the board was reset through OpenOCD"},
      {"no board",
       "echo 'Error: unable to find ICDI'; exit 1",
       {},
       "",
       "OpenOCD did not reset a board (Error: unable to find ICDI): the board was not reset"},
      {"no OpenOCD", nullptr, {}, "", "no openocd (sudo apt-get install -y openocd)"},
      {"--no-reset", "exit 1", {"--no-reset"}, "old", "--no-reset: the board was not reset"},
  };
  for (const Case& c : cases) {
    const ScratchDir scratch;
    FakeBoard board;
    ASSERT_TRUE(board.ready());
    board.say("old");
    const std::string bin = scratch.path + "bin";
    std::filesystem::create_directory(bin);
    if (c.openocd != nullptr) {
      std::ofstream(bin + "/openocd")
          << "#!/bin/sh\nPORT=" << board.operator_port() << " ARGS=" << scratch.path << "args\n"
          << c.openocd << "\n";
      chmod((bin + "/openocd").c_str(), 0755);
    }
    const std::string script = scratch.path + "script.txt";
    std::ofstream(script) << "wait 0.3\n";
    std::vector<std::string> options = {"--port", board.operator_port(), "--idle-gap",
                                        "0.1",    "--operator-out",      scratch.path + "op"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Outcome r = run_phboard(scratch.path, "tarnwick", script, options, bin);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.errors;
    EXPECT_EQ(r.operator_bytes, c.operator_bytes) << c.what;
    EXPECT_NE(r.errors.find(std::string("phboard: ") + c.message), std::string::npos)
        << c.what << ": " << r.errors;
    if (std::string(c.what) == "a board answers") {
      EXPECT_EQ(slurp(scratch.path + "args"),
                "-f board/ti_ek-tm4c123gxl.cfg -c init; reset run; shutdown\n");
    }
  }
}

// Each way a run ends, with its status and message; a run refused or failed
// leaves no outputs.
TEST(BoardExitStatus, EachEndWithItsStatusAndMessage) {
  struct Case {
    const char* what;
    const char* image;
    const char* script;
    std::vector<std::string> options;  // with the fake board's port unless --port is among them
    int status;
    const char* message;  // after "phboard: "; SCRIPT stands for the script's path
    bool hang_up = false;
  };
  const Case cases[] = {
      {"the script's end", "bridge_image", "send \"k\"\nwait 0.2\n", {}, 0, ""},
      {"a wait past --max-time",
       "bridge_image",
       "wait 5\n",
       {"--max-time", "0.3"},
       4,
       "--max-time 0.3 s of board time passed"},
      {"an idle past --max-time",
       "bridge_image",
       "send \"k\"\nidle\n",
       {"--idle-gap", "1", "--max-time", "0.5"},
       4,
       "--max-time 0.5 s of board time passed"},
      {"a sensor line without its port",
       "bridge_image",
       "wait 0.1\nsensor \"R\\r\"\n",
       {},
       2,
       "SCRIPT: line 2: sensor needs --sensor-port DEVICE"},
      {"--sensor-out without its port",
       "bridge_image",
       "wait 0.1\n",
       {"--sensor-out", "OUT/s"},
       2,
       "--sensor-out needs --sensor-port DEVICE"},
      {"an unknown image", "nonesuch", "wait 0.1\n", {}, 2, "unknown image 'nonesuch'"},
      {"a bad script line",
       "bridge_image",
       "wait soon\n",
       {},
       2,
       "SCRIPT: line 1: expected SECONDS, a decimal number"},
      {"no script", "bridge_image", nullptr, {}, 2, "--script FILE is needed"},
      {"a bad --idle-gap",
       "bridge_image",
       "wait 0.1\n",
       {"--idle-gap", "0"},
       2,
       "--idle-gap 0: expected SECONDS"},
      {"a port that is not there",
       "bridge_image",
       "wait 0.1\n",
       {"--port", "/nonexistent/tty"},
       1,
       "cannot open /nonexistent/tty: No such file or directory"},
      {"a port that is no serial port",
       "bridge_image",
       "wait 0.1\n",
       {"--port", "/dev/null"},
       1,
       "not a serial port: /dev/null"},
      {"a port lost during the run",
       "bridge_image",
       "send \"k\"\nwait 2\n",
       {},
       1,
       "lost PORT",
       true},
      {"an output not written",
       "bridge_image",
       "send \"k\"\nwait 0.2\n",
       {"--log", "/dev/full"},
       2,
       "cannot write /dev/full: No space left on device"},
  };
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  };
  for (const Case& c : cases) {
    const ScratchDir scratch;
    const FakeBoard board(c.hang_up);
    ASSERT_TRUE(board.ready());
    const std::string out = scratch.path + "out/";
    std::filesystem::create_directory(out);
    const std::string script = scratch.path + "script.txt";
    if (c.script != nullptr) std::ofstream(script) << c.script;
    std::vector<std::string> args = {PHBOARD, c.image};
    if (c.script != nullptr) args.insert(args.end(), {"--script", script});
    const bool own_port = std::any_of(c.options.begin(), c.options.end(),
                                      [](const std::string& o) { return o == "--port"; });
    if (!own_port) args.insert(args.end(), {"--port", board.operator_port()});
    args.insert(args.end(), {"--no-reset", "--idle-gap", "0.1", "--operator-out", out + "op"});
    for (const std::string& o : c.options) args.push_back(replaced(o, "OUT/", out));
    const int status = run_program(args, STDERR_FILENO, scratch.path + "err");
    const std::string errors = slurp(scratch.path + "err");
    EXPECT_EQ(status, c.status) << c.what << ": " << errors;
    const std::string message =
        replaced(replaced(std::string(c.message), "SCRIPT", script), "PORT", board.operator_port());
    if (c.status != 0) {
      EXPECT_NE(errors.find("phboard: " + message), std::string::npos) << c.what << ": " << errors;
    }
    if (c.status != 0 && c.status != 4) {
      EXPECT_TRUE(std::filesystem::is_empty(out)) << c.what << ": outputs left in " << out;
    }
  }
}

// A signal ends the run with 128 + its number, and the outputs opened for it
// are removed.
TEST(BoardExitStatus, SignalEndsTheRunAndLeavesNoOutputs) {
  const ScratchDir scratch;
  const FakeBoard board;
  ASSERT_TRUE(board.ready());
  const std::string script = scratch.path + "script.txt";
  std::ofstream(script) << "send \"k\"\nwait 20\n";
  const std::string out = scratch.path + "out/";
  std::filesystem::create_directory(out);
  const pid_t pid = hostio::start_program(
      {PHBOARD, "tarnwick", "--script", script, "--port", board.operator_port(), "--no-reset",
       "--operator-out", out + "op", "--log", out + "log"},
      {{STDERR_FILENO, "/dev/null"}});
  ASSERT_GT(pid, 0);
  // Once the key is out, the run is under way.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (board.heard() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

// Without --port the board's USB serial port is looked for; a machine with
// none says so.
TEST(BoardExitStatus, NoBoardsPortFoundWithoutPort) {
  for (const auto& entry : std::filesystem::directory_iterator("/dev"))
    if (entry.path().filename().string().starts_with("ttyACM"))
      GTEST_SKIP() << "a USB serial port is plugged in: " << entry.path();
  const ScratchDir scratch;
  const std::string script = scratch.path + "script.txt";
  std::ofstream(script) << "wait 0.1\n";
  const Outcome r = run_phboard(scratch.path, "quellor", script, {"--no-reset"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.errors.find("phboard: no board's USB serial port (/dev/ttyACM*)"), std::string::npos)
      << r.errors;
}

}  // namespace
