// The interactive simulator as a terminal program meets it: the operator link
// on a pseudo-terminal gives the same bytes as a scripted run of the same
// input, on the host build and on the ARM core, and the terminal gets its
// mode back however the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "hostio/run_program.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Reads from `fd` until `text` holds `size` bytes or `limit` has passed.
void read_until(int fd, std::string& text, size_t size, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (text.size() < size && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
}

// What a scripted run of `script` puts on quellor's operator link.
std::string scripted(const std::string& script) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path;
  std::ofstream(dir + "pty_script.txt") << script;
  const std::string command = std::string(PHSIM) + " quellor --script " + dir +
                              "pty_script.txt --operator-out " + dir + "pty_op.bin";
  // NOLINTNEXTLINE(cert-env33-c): phsim by the path CMake gave, on the test's own files
  if (std::system(command.c_str()) != 0) return "<failed: " + command + ">";
  return slurp(dir + "pty_op.bin");
}

int exit_status(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10'000);
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(Pty, TerminalProgramGetsTheScriptedRunsBytes) {
  const std::string greeting = scripted("idle\n");
  const std::string answered = scripted("idle\nsend \"k\"\nidle\n");
  const std::string expected = scripted("idle\nsend \"k\"\nidle\nsend \"E\\r\"\nidle\n");
  ASSERT_LT(greeting.size(), answered.size());
  ASSERT_LT(answered.size(), expected.size());

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid =
      hostio::start_program({PHSIM, "quellor", "--interactive", "--pty", "--fast", "--no-sensor"},
                            {{STDOUT_FILENO, out[1]}});
  ASSERT_GT(pid, 0);
  close(out[1]);
  std::string path;
  read_until(out[0], path, 1, 5s);
  while (!path.empty() && path.back() != '\n') read_until(out[0], path, path.size() + 1, 1s);
  ASSERT_FALSE(path.empty());
  path.pop_back();

  // A terminal program opens the port and puts it in raw mode.
  const int port = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0) << path;
  termios mode{};
  tcgetattr(port, &mode);
  cfmakeraw(&mode);
  tcsetattr(port, TCSANOW, &mode);

  std::string seen;
  read_until(port, seen, greeting.size(), 10s);
  EXPECT_EQ(write(port, "k", 1), 1);
  read_until(port, seen, answered.size(), 10s);
  EXPECT_EQ(write(port, "E\r", 2), 2);
  read_until(port, seen, expected.size() + 1, 1500ms);  // and nothing more
  EXPECT_EQ(seen, expected);

  close(port);
  kill(pid, SIGTERM);
  EXPECT_EQ(exit_status(pid), 128 + SIGTERM);
  close(out[0]);
}

// Starts phsim with `args` on a pseudo-terminal of its own; its stdout on a
// pipe when `out` is given.
pid_t start_phsim(std::vector<std::string> args, int* out_read) {
  int out[2] = {-1, -1};
  if (out_read != nullptr && pipe(out) != 0) return -1;
  args.insert(args.begin(), PHSIM);
  std::vector<hostio::Redirect> redirects;
  if (out_read != nullptr) redirects.emplace_back(STDOUT_FILENO, out[1]);
  const pid_t pid = hostio::start_program(args, redirects);
  if (out_read != nullptr) {
    close(out[1]);
    *out_read = out[0];
  }
  return pid;
}

// The board waits at reset until a terminal program opens the port, so one
// that comes late still reads the whole greeting; the menu's keys typed on
// the port show the help, reset the board (the greeting again) and quit.
TEST(Pty, LateTerminalProgramSeesTheGreetingAndTheMenuKeysWork) {
  const std::string greeting = scripted("idle\n");
  int out = -1;
  const pid_t pid =
      start_phsim({"quellor", "--interactive", "--pty", "--fast", "--no-sensor"}, &out);
  ASSERT_GT(pid, 0);
  std::string path;
  while (path.empty() || path.back() != '\n') {
    const size_t was = path.size();
    read_until(out, path, was + 1, 5s);
    ASSERT_GT(path.size(), was);
  }
  path.pop_back();
  usleep(1'500'000);  // a terminal program started later: the greeting would be long gone

  // As picocom does, what waited in the port before the program came is dropped.
  const int port = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0) << path;
  tcflush(port, TCIOFLUSH);
  std::string seen;
  read_until(port, seen, greeting.size() + 1, 1500ms);
  EXPECT_EQ(seen, greeting);

  EXPECT_EQ(write(port, "\x14h", 2), 2);
  std::string help;
  read_until(port, help, 4096, 1s);
  EXPECT_NE(help.find("Ctrl-T r reset the board"), std::string::npos) << help;
  EXPECT_NE(help.find("1 f  calibrate at pH 4"), std::string::npos) << help;

  EXPECT_EQ(write(port, "k", 1), 1);
  std::string answer;
  read_until(port, answer, 1, 3s);
  EXPECT_EQ(answer, "y");
  EXPECT_EQ(write(port, "\x14r", 2), 2);
  std::string again;
  read_until(port, again, greeting.size() + 1, 1500ms);
  EXPECT_EQ(again, greeting);

  EXPECT_EQ(write(port, "\x14q", 2), 2);
  EXPECT_EQ(exit_status(pid), 0);
  close(port);
  close(out);
}

// The status line on phsim's own terminal, 12 rows of `columns`: the text
// in reverse video that its latest drawing put on the last row.
std::string last_status(const std::string& screen) {
  const size_t at = screen.rfind("\x1b[7m");
  if (at == std::string::npos) return "";
  const size_t end = screen.find("\x1b[m", at);
  return screen.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

// Within the terminal's width, again after a resize; nothing written while
// nothing it shows changes; the menu's reset clears the screen for the new
// greeting and its quit ends the run.
TEST(StatusLineOnTheTerminal, FitsResizesDrawsOnlyOnChangeAndTheMenuResets) {
  winsize size{};
  size.ws_row = 12;
  size.ws_col = 60;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    login_tty(slave);
    execl(PHSIM, PHSIM, "tarnwick", "--interactive", "--fast", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string screen;
  const auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 100 && last_status(screen).find(text) == std::string::npos; ++i)
      read_until(master, screen, screen.size() + 1, 50ms);
    return last_status(screen);
  };
  const std::string first = wait_for("press any key");
  EXPECT_EQ(screen.substr(0, 7), "\x1b[H\x1b[2J") << "the screen is cleared first";
  EXPECT_NE(first.find("press any key"), std::string::npos) << screen;
  EXPECT_NE(first.find("Ctrl-] quits"), std::string::npos) << first;
  EXPECT_LE(first.size(), 59u) << first;

  std::string quiet;
  read_until(master, quiet, SIZE_MAX, 1s);
  EXPECT_EQ(quiet, "") << "a second without change draws nothing";

  size.ws_col = 100;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  screen.clear();
  const std::string wide = wait_for("tarnwick |");
  EXPECT_NE(wide.find("tarnwick | press any key | LED off, 0 flashes"), std::string::npos) << wide;
  EXPECT_LE(wide.size(), 99u) << wide;

  screen.clear();
  EXPECT_EQ(write(master, "\x14r", 2), 2);
  wait_for("press any key");
  EXPECT_NE(screen.find("\x1b[H\x1b[2J\x1b[2JCalibrate? "), std::string::npos) << screen;

  EXPECT_EQ(write(master, "\x14q", 2), 2);
  read_until(master, screen, SIZE_MAX, 300ms);
  EXPECT_EQ(exit_status(pid), 0);
  close(master);
}

// A live runner on a pseudo-terminal of its own, `columns` wide; with --pty
// the test also opens the operator link's port, as a terminal program does.
class LiveRun {
 public:
  LiveRun(std::vector<std::string> command, unsigned short columns, bool pty) : pty_(pty) {
    winsize size{};
    size.ws_row = 12;
    size.ws_col = columns;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    std::vector<char*> argv = hostio::argv_of(command);
    pid_ = fork();
    if (pid_ == 0) {
      close(master_);
      login_tty(slave);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(slave);
    if (!pty_) return;
    // The port's path is the first line the runner writes.
    for (int i = 0; i < 100 && screen_.find("\r\n") == std::string::npos; ++i) read_some();
    const std::string path = screen_.substr(0, screen_.find("\r\n"));
    port_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port_ < 0) return;
    termios mode{};
    tcgetattr(port_, &mode);
    cfmakeraw(&mode);
    tcsetattr(port_, TCSANOW, &mode);
  }
  ~LiveRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (port_ >= 0) close(port_);
    if (master_ >= 0) close(master_);
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  bool started() const { return pid_ > 0 && (!pty_ || port_ >= 0); }
  // Keys on the operator link.
  void type(const std::string& keys) const {
    EXPECT_EQ(write(pty_ ? port_ : master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }
  // Reads for `limit`, or until the latest status line holds `text`; returns
  // whether it does.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!text.empty() && !drawings().empty() && drawings().back().find(text) != std::string::npos)
        return true;
      read_some();
    }
    return false;
  }
  // Each drawing of the status line on the runner's terminal: the text in
  // reverse video on the last row, or (with --pty) what follows each "CR
  // ESC[2K" that rewrites the line in place, up to the next CR or ESC.
  std::vector<std::string> drawings() const {
    std::vector<std::string> drawn;
    const std::string start = pty_ ? "\r\x1b[2K" : "\x1b[7m";
    for (size_t at = screen_.find(start); at != std::string::npos;
         at = screen_.find(start, at + 1)) {
      const size_t from = at + start.size();
      size_t end = screen_.find_first_of(pty_ ? "\r\x1b" : "\x1b", from);
      if (end == std::string::npos && !pty_) break;
      if (end == std::string::npos) end = screen_.size();  // the line as it stands
      if (end > from) drawn.push_back(screen_.substr(from, end - from));
    }
    return drawn;
  }
  // Ctrl-T q, then the exit status.
  int quit() {
    type("\x14q");
    std::string rest;
    read_until(master_, rest, SIZE_MAX, 300ms);
    const int status = exit_status(pid_);
    pid_ = -1;
    return status;
  }

 private:
  void read_some() {
    read_until(master_, screen_, screen_.size() + 1, 50ms);
    if (port_ >= 0) {
      char buffer[256];
      while (read(port_, buffer, sizeof buffer) > 0) {
      }
    }
  }

  bool pty_;
  int master_ = -1, port_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

struct LiveMode {
  const char* name;
  std::vector<std::string> command;  // quellor's
  bool pty;
};

void PrintTo(const LiveMode& m, std::ostream* out) { *out << m.name; }

// phsim on the host build and on the ARM core, each also with the operator
// link on a pseudo-terminal (the status line then stays on the runner's own
// terminal, rewritten in place).
const LiveMode kLiveModes[] = {
    {"phsim", {PHSIM, "quellor", "--interactive", "--fast"}, false},
    {"phsim_arm", {PHSIM, "quellor", "--interactive", "--fast", "--arm"}, false},
    {"phsim_pty", {PHSIM, "quellor", "--interactive", "--fast", "--pty"}, true},
    {"phsim_arm_pty", {PHSIM, "quellor", "--interactive", "--fast", "--pty", "--arm"}, true},
};

// Why a mode cannot run here, or "".
std::string missing_for(const LiveMode& mode) {
  const std::vector<std::string>& c = mode.command;
  if (std::find(c.begin(), c.end(), "--arm") != c.end() &&
      access(PHS_CHIP_DIR "/quellor.bin", R_OK) != 0)
    return "no " PHS_CHIP_DIR "/quellor.bin: build it with ./phstation build";
  return "";
}

class StatusLineWidth : public ::testing::TestWithParam<std::tuple<LiveMode, unsigned short>> {};

// Through a prompt, a command and a reading, every drawing of the status line
// fits the terminal's width (it never wraps), and at 80 columns the sensor
// link's traffic shows once there is some; on the ARM core the prompt's line
// says so.
TEST_P(StatusLineWidth, EveryDrawingFitsAndTheTrafficShowsAt80Columns) {
  const auto& [mode, columns] = GetParam();
  if (const std::string why = missing_for(mode); !why.empty()) GTEST_SKIP() << why;
  LiveRun run(mode.command, columns, mode.pty);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("press any key"));
  const bool arm =
      std::find(mode.command.begin(), mode.command.end(), "--arm") != mode.command.end();
  if (columns >= 80) {
    EXPECT_EQ(run.drawings().back().starts_with("quellor (ARM core) | "), arm)
        << run.drawings().back();
  }
  run.type("k");
  ASSERT_TRUE(run.wait_for("command"));
  run.type("E\r8");
  ASSERT_TRUE(run.wait_for("reading"));
  if (columns >= 80) {
    EXPECT_TRUE(run.wait_for("sensor: to \"")) << run.drawings().back();
  } else {
    run.wait_for("", 1s);
  }
  const std::vector<std::string> drawn = run.drawings();
  for (const std::string& line : drawn) {
    EXPECT_LT(line.size(), columns) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  EXPECT_NE(drawn.back().find("quits"), std::string::npos) << drawn.back();
  EXPECT_EQ(run.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StatusLineWidth,
                         testing::Combine(testing::ValuesIn(kLiveModes),
                                          testing::Values<unsigned short>(80, 40)),
                         [](const testing::TestParamInfo<StatusLineWidth::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A key in the greeting's closing pause starts a command line: the status
// line says so, and the prompt comes once Enter ends it.
TEST(StatusLineOnTheTerminal, NamesACommandLineStartedDuringTheGreeting) {
  for (const LiveMode& mode : kLiveModes) {
    if (mode.pty || !missing_for(mode).empty()) continue;
    std::vector<std::string> command = mode.command;
    command.erase(std::find(command.begin(), command.end(), "--fast"));
    LiveRun run(command, 80, false);
    ASSERT_TRUE(run.started()) << mode.name;
    EXPECT_TRUE(run.wait_for("waiting for the greeting")) << mode.name;
    usleep(300'000);  // the greeting is out, its pause lasts
    run.type("k");
    EXPECT_TRUE(run.wait_for("command line started during the greeting: Enter ends it", 3s))
        << mode.name << ": " << run.drawings().back();
    run.type("\r");
    EXPECT_TRUE(run.wait_for("press any key")) << mode.name << ": " << run.drawings().back();
    EXPECT_EQ(run.quit(), 0) << mode.name;
  }
}

// On the ARM core too the pseudo-terminal holds the processor at reset
// until a terminal program opens the port, which then reads the greeting.
TEST(Pty, LateTerminalProgramSeesTheGreetingOnTheArmCore) {
  if (access(PHS_CHIP_DIR "/quellor.bin", R_OK) != 0)
    GTEST_SKIP() << "no " PHS_CHIP_DIR "/quellor.bin: build it with ./phstation build";
  const std::string greeting = scripted("idle\n");
  int out = -1;
  const pid_t pid =
      start_phsim({"quellor", "--arm", "--interactive", "--pty", "--fast", "--no-sensor"}, &out);
  ASSERT_GT(pid, 0);
  std::string path;
  while (path.empty() || path.back() != '\n') {
    const size_t was = path.size();
    read_until(out, path, was + 1, 5s);
    ASSERT_GT(path.size(), was);
  }
  path.pop_back();
  usleep(1'000'000);
  const int port = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0) << path;
  tcflush(port, TCIOFLUSH);
  std::string seen;
  read_until(port, seen, greeting.size() + 1, 1500ms);
  EXPECT_EQ(seen, greeting);
  EXPECT_EQ(write(port, "\x14q", 2), 2);
  EXPECT_EQ(exit_status(pid), 0);
  close(port);
  close(out);
}

// phsim on a terminal of its own, on the host build and on the ARM core: raw
// while it runs, as before once it ends.
struct Runner {
  const char* name;
  std::vector<std::string> command;
};

void PrintTo(const Runner& r, std::ostream* out) { *out << r.name; }

class RawTerminal : public ::testing::TestWithParam<Runner> {};

TEST_P(RawTerminal, ModeIsRestoredAfterTheQuitKeyAndAfterSigterm) {
  std::vector<std::string> command = GetParam().command;
  std::vector<char*> argv = hostio::argv_of(command);
  struct Case {
    const char* how;
    bool signal;
    int status;
  };
  for (const Case& c : {Case{"quit key", false, 0}, Case{"SIGTERM", true, 128 + SIGTERM}}) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave, &before);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    const pid_t pid = fork();
    if (pid == 0) {
      close(master);
      login_tty(slave);
      execv(argv[0], argv.data());
      _exit(127);
    }
    std::string banner;
    while (banner.find("quits") == std::string::npos && banner.size() < 4096) {
      const size_t was = banner.size();
      read_until(master, banner, was + 1, 5s);
      if (banner.size() == was) break;
    }
    ASSERT_NE(banner.find("Ctrl-] quits"), std::string::npos) << c.how << ": " << banner;
    // The mode is set just after the banner.
    termios during{};
    for (int i = 0; i < 100; ++i) {
      tcgetattr(slave, &during);
      if ((during.c_lflag & ICANON) == 0) break;
      usleep(10'000);
    }
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << c.how;

    if (c.signal) {
      kill(pid, SIGTERM);
    } else {
      EXPECT_EQ(write(master, "\x1d", 1), 1);
    }
    // Keep reading so the child never blocks on a full terminal.
    std::string rest;
    read_until(master, rest, SIZE_MAX, 300ms);
    EXPECT_EQ(exit_status(pid), c.status) << c.how;
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.how;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << c.how;
    EXPECT_EQ(after.c_oflag, before.c_oflag) << c.how;
    close(slave);
    close(master);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runners, RawTerminal,
    testing::Values(Runner{"phsim", {PHSIM, "tarnwick", "--interactive"}},
                    Runner{"phsim_arm", {PHSIM, "tarnwick", "--interactive", "--arm"}}),
    [](const testing::TestParamInfo<Runner>& info) { return std::string(info.param.name); });

}  // namespace
