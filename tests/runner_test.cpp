// The simulator's scripts and the runners' front end: script lines and their
// errors, phsim's outputs and exit statuses, and its edge cases on both of
// its back ends, the host build and the chip image on the ARM core, which
// must end alike.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "board/tm4c123_registers.h"
#include "hostio/run_program.h"
#include "runner/front_end.h"
#include "runner/script.h"
#include "tests/support/test_support.h"

namespace {

using runner::Action;

TEST(Script, ReadsEachCommandWithItsEscapes) {
  std::istringstream in(
      "# greeting\n"
      "\n"
      "send \"a\\r\\n\\t\\0\\\\\\\"\\x1B\\x7f\"\n"
      "  sensor \"8.12\\r\"  \n"
      "wait 1.5 # a step's own comment\n"
      "idle\t# after a tab\n"
      "send \"# and \\\" #\" # is text inside the quotes\n");
  const std::vector<Action> actions = runner::parse_script(in);
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_EQ(actions[0].kind, Action::Kind::Send);
  EXPECT_EQ(actions[0].bytes, std::string("a\r\n\t\0\\\"\x1b\x7f", 9));
  EXPECT_EQ(actions[0].line, 3);
  EXPECT_EQ(actions[1].kind, Action::Kind::Sensor);
  EXPECT_EQ(actions[1].bytes, "8.12\r");
  EXPECT_EQ(actions[2].kind, Action::Kind::Wait);
  EXPECT_DOUBLE_EQ(actions[2].seconds, 1.5);
  EXPECT_EQ(actions[3].kind, Action::Kind::Idle);
  EXPECT_EQ(actions[4].bytes, "# and \" #");
}

TEST(Script, BadLinesAreNamedByNumber) {
  const char* bad[] = {
      "jump 3",        "send abc", "send \"abc", "send \"a\" b", "send \"\\q\"",
      "send \"\\x4\"", "wait",     "wait -1",    "wait 1s",      "idle now",
      "wait 0x10",     "wait 1e3", "wait inf",   "wait .",       "wait 1.2.3",
  };
  for (const char* line : bad) {
    std::istringstream in(std::string("idle\n") + line + "\n");
    try {
      runner::parse_script(in);
      ADD_FAILURE() << "accepted: " << line;
    } catch (const runner::ScriptError& e) {
      EXPECT_EQ(e.line, 2) << line;
    }
  }
}

// A misspelt command is named with the one it is nearest to, within two
// edits; a word further from every command, or as short as its distance,
// gets no guess. A # not after a blank starts no comment.
TEST(Script, AMisspeltCommandGetsItsNearMiss) {
  const std::pair<const char*, const char*> cases[] = {
      {"idel", "line 1: unknown command 'idel'; did you mean idle?"},
      {"sned \"k\"", "line 1: unknown command 'sned'; did you mean send?"},
      {"sensr \"R\"", "line 1: unknown command 'sensr'; did you mean sensor?"},
      {"wiat 1", "line 1: unknown command 'wiat'; did you mean wait?"},
      {"Wait 1", "line 1: unknown command 'Wait'; did you mean wait?"},
      {"idle#", "line 1: unknown command 'idle#'; did you mean idle?"},
      {"jump 3", "line 1: unknown command 'jump'"},
      {"id", "line 1: unknown command 'id'"},
      {"wait 1#", "line 1: expected SECONDS, a decimal number"},
  };
  for (const auto& [line, message] : cases) {
    std::istringstream in(line);
    try {
      runner::parse_script(in);
      ADD_FAILURE() << "accepted: " << line;
    } catch (const runner::ScriptError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Bytes made visible for a person: TEXT's notation, a line ending after
// each \n and before what would pass the width, an escape never cut.
TEST(Script, EscapedLinesBreakAfterNewlinesAndWithinTheWidth) {
  EXPECT_EQ(runner::escaped(std::string("\x1b[1;1Ha\"\\\0\t\xff", 12)),
            "\\x1B[1;1Ha\\\"\\\\\\0\\t\\xFF");
  using Lines = std::vector<std::string>;
  EXPECT_EQ(runner::escaped_lines("", 8), Lines{});
  EXPECT_EQ(runner::escaped_lines("ab\r\ncd\n", 8), (Lines{"ab\\r\\n", "cd\\n"}));
  EXPECT_EQ(runner::escaped_lines(std::string("abcdef\0\x1b", 8), 8),
            (Lines{"abcdef\\0", "\\x1B"}));
}

int exit_status(const std::string& command) {
  // NOLINTNEXTLINE(cert-env33-c): the runners by the paths CMake gave, with redirections
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs phsim in a scratch directory; returns its exit status.
class Phsim : public ::testing::Test {
 protected:
  ScratchDir scratch;
  const std::string& dir = scratch.path;

  int run(const std::string& image, const std::string& script, const std::string& options = "") {
    std::ofstream(dir + "script.txt") << script;
    return exit_status(std::string(PHSIM) + " " + image + " --script " + dir +
                       "script.txt --operator-out " + dir + "op.bin --log " + dir + "log.txt " +
                       options + " 2>/dev/null");
  }
  std::string file(const std::string& name) { return slurp(dir + name); }
};

TEST_F(Phsim, BootScriptWritesTheGreetingAndLogsEveryByteAndFlash) {
  ASSERT_EQ(run("quellor", "# boot only\n"), 0);
  EXPECT_EQ(file("op.bin"), std::string("\x1b[1;1HCalibrate? \0\0\0", 20));
  const std::string log = file("log.txt");
  EXPECT_EQ(log.substr(0, 33), "0 tx operator 1B\n0 led on\n999 led");
  size_t flashes = 0;
  for (size_t at = log.find("led on"); at != std::string::npos; at = log.find("led on", at + 1))
    ++flashes;
  EXPECT_EQ(flashes, 20u);
}

// Without --operator-out the operator link's bytes go to stdout: made
// visible on a terminal, as they are in a pipe.
TEST_F(Phsim, OperatorBytesOnATerminalAreMadeVisibleAndStayRawInAPipe) {
  std::ofstream(dir + "script.txt") << "# boot only\n";
  const std::vector<std::string> args = {PHSIM, "quellor", "--script", dir + "script.txt"};
  ASSERT_EQ(run_program(args, 1, dir + "piped"), 0);
  EXPECT_EQ(file("piped"), std::string("\x1b[1;1HCalibrate? \0\0\0", 20));

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = hostio::start_program(args, {{0, "/dev/null"}, {1, slave}, {2, "/dev/null"}});
  close(slave);
  std::string screen;
  char buffer[256];
  // Once the runner has gone, the terminal's side reads EIO.
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
  close(master);
  EXPECT_EQ(hostio::wait_for(pid), 0);
  EXPECT_EQ(screen, "\\x1B[1;1HCalibrate? \\0\\0\\0\r\n");
}

TEST_F(Phsim, ReceivedBytesAreLogged) {
  ASSERT_EQ(run("bridge_image", "send \"k\"\n"), 0);
  EXPECT_NE(file("log.txt").find(" rx operator 6B\n"), std::string::npos);
  EXPECT_EQ(file("op.bin").substr(16), "y");
}

// The trace of a scripted run, decoded by sigrok, holds the bytes of the
// run's link outputs.
TEST_F(Phsim, VcdTraceDecodesToTheLinkOutputs) {
  ASSERT_EQ(run("quellor",
                "idle\nsend \"k\"\nidle\nsend \"E\\r\"\nidle\nsend \"8\"\nwait 5\n"
                "send \".12\\r\"\nidle\n",
                "--sensor-out " + dir + "sensor.bin --vcd " + dir + "trace.vcd"),
            0);
  ASSERT_EQ(file("sensor.bin").size(), 21u);
  for (const auto& [wire, output] :
       {std::pair{"operator_tx", "op.bin"}, {"sensor_tx", "sensor.bin"}}) {
    const std::string command = "sigrok-cli -I vcd:compress=10000 -i " + dir +
                                "trace.vcd -P uart:rx=" + wire + ":baudrate=38400 -B uart=rx > " +
                                dir + "decoded.bin";
    // NOLINTNEXTLINE(cert-env33-c): sigrok-cli on the test's own trace
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(file("decoded.bin"), file(output)) << wire;
  }
}

// --timeline and --transcript draw the session that ran, scripted or live,
// as the run's other outputs are written: named twice, they are refused.
TEST_F(Phsim, TimelineAndTranscriptShowTheSessionThatRan) {
  ASSERT_EQ(run("quellor", "idle\nsend \"k\" # the prompt's answer\n",
                "--timeline " + dir + "t.svg --transcript " + dir + "t.txt"),
            0);
  const std::string text = file("t.txt");
  EXPECT_TRUE(text.starts_with("# quellor, script.txt: 1.")) << text;
  EXPECT_NE(text.find("  operator  rx   \"k\"\n"), std::string::npos) << text;
  const std::string svg = file("t.svg");
  EXPECT_TRUE(svg.starts_with("<svg ")) << svg.substr(0, 40);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find("operator rx at "), std::string::npos);

  EXPECT_EQ(run("quellor", "idle\n", "--timeline " + dir + "same --transcript " + dir + "same"), 2);
  ASSERT_EQ(
      run_program({PHSIM, "tarnwick", "--interactive", "--quiet", "--transcript", dir + "live.txt"},
                  2, dir + "err"),
      0);
  EXPECT_TRUE(file("live.txt").starts_with("# tarnwick, live: 0.")) << file("live.txt");
}

// The README's script example, examples/first-reading.txt, runs as a reader
// copies it and shows the reading's report; the README holds it as it is.
TEST_F(Phsim, FirstReadingExampleReportsItsReading) {
  const std::string example = slurp(PHS_SOURCE_DIR "/examples/first-reading.txt");
  ASSERT_EQ(run("quellor", example), 0);
  const std::string report = file("op.bin");
  EXPECT_NE(report.find("8.1199"), std::string::npos);
  const std::string caption_and_reply(
      "\nCurrent pH is: \0\0\0\0"
      "8.12\r",
      25);
  EXPECT_NE(report.find(caption_and_reply), std::string::npos);
  EXPECT_NE(slurp(PHS_SOURCE_DIR "/README.md").find("```\n" + example + "```\n"), std::string::npos)
      << "README.md does not show examples/first-reading.txt as it is";
}

// The README's timeline, docs/first-reading.svg, is the first reading's as
// the README's command draws it today.
TEST_F(Phsim, TheReadmesTimelineIsTheFirstReadings) {
  ASSERT_EQ(run_program({PHSIM, "quellor", "--script",
                         std::string(PHS_SOURCE_DIR) + "/examples/first-reading.txt",
                         "--operator-out", "/dev/null", "--timeline", dir + "timeline.svg"},
                        2, dir + "err"),
            0);
  EXPECT_TRUE(file("timeline.svg") == slurp(PHS_SOURCE_DIR "/docs/first-reading.svg"))
      << "docs/first-reading.svg is not the first reading's timeline: draw it again with\n"
         "./phstation run quellor --script examples/first-reading.txt --timeline "
         "docs/first-reading.svg";
}

TEST_F(Phsim, ExitStatusSaysHowTheRunEnded) {
  EXPECT_EQ(run("quellor", "wait 0.5\n"), 0);
  EXPECT_EQ(run("quellor", "wait 2\n", "--max-time 1"), 4);
  EXPECT_EQ(run("quellor", "bogus\n"), 2);
  EXPECT_EQ(run("nonesuch", "idle\n"), 2);
  EXPECT_EQ(run("quellor", "idle\n", "--fast"), 2);  // a live run's option
  EXPECT_EQ(run("quellor", "idle\n", "--max-time inf"), 2);
}

// What phsim prints of its own, the usage and the live banner that names
// what runs (on the host build and on the ARM core), wraps no line on a
// terminal of 80 columns.
TEST_F(Phsim, UsageAndLiveBannersFitATerminalOf80Columns) {
  std::vector<std::vector<std::string>> commands = {{PHSIM}};
  for (const char* image : {"bridge_image", "quellor", "tarnwick"}) {
    // Without a status line (--quiet) the banner names the keys; the input's
    // end quits.
    commands.push_back({PHSIM, image, "--interactive", "--quiet"});
    if (access((std::string(PHS_CHIP_DIR) + "/" + image + ".bin").c_str(), R_OK) == 0)
      commands.push_back({PHSIM, image, "--interactive", "--quiet", "--arm"});
  }
  for (const std::vector<std::string>& command : commands) {
    run_program(command, 2, dir + "err");
    const std::string said = file("err");
    EXPECT_NE(said, "") << command.size();
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), runner::kTerminalColumns) << line;
  }
}

// --- The runners' edge cases ---------------------------------------------------

// phsim on quellor: on its module, and on its chip image on the ARM core.
struct Runner {
  const char* name;
  std::string program, image, missing_image;
};

void PrintTo(const Runner& r, std::ostream* out) { *out << r.name; }

const Runner kRunners[] = {
    {"phsim", PHSIM, "quellor", "PHS_IMAGE_DIR=/nonexistent " PHSIM " quellor"},
    {"phsim_arm", PHSIM, "quellor --arm", "PHS_CHIP_DIR=/nonexistent " PHSIM " quellor --arm"},
};

// In `options`, OUT/ stands for an empty directory of outputs, checked after
// the run: a run that fails with status 2 leaves nothing there.
struct Edge {
  const char* what;
  const char* script;  // nullptr: --script names a directory
  const char* options;
  int status;
  const char* message;  // what standard error holds, after the runner's name
  bool missing_image = false;
};

const Edge kEdges[] = {
    {"last wait ends at --max-time", "wait 10\n", "--operator-out OUT/op --max-time 10", 0, ""},
    {"last wait ends at --max-time inside the greeting's pause", "wait 0.5\n",
     "--operator-out OUT/op --max-time 0.5", 0, ""},
    {"a wait past --max-time", "wait 2\n", "--operator-out OUT/op --max-time 1", 4,
     ": --max-time 1 s of board time passed"},
    {"operator link to a full device", "wait 1\n", "--operator-out /dev/full", 2,
     ": cannot write /dev/full: No space left on device"},
    {"standard output on a full device", "wait 1\n", "--log OUT/log > /dev/full", 2,
     ": cannot write the standard output: No space left on device"},
    {"log to a full device, other outputs removed", "wait 1\n",
     "--operator-out OUT/op --sensor-out OUT/sensor --log /dev/full", 2,
     ": cannot write /dev/full: No space left on device"},
    {"output in no directory", "wait 1\n", "--operator-out OUT/op --log OUT/none/log", 2,
     ": cannot write OUT/none/log: No such file or directory"},
    {"one file for two outputs", "wait 1\n", "--operator-out OUT/op --log OUT/op", 2,
     ": OUT/op is named for two outputs"},
    {"script is a directory", nullptr, "--operator-out OUT/op", 2,
     ": cannot read OUT/: Is a directory"},
    {"wait in hexadecimal", "idle\nwait 0x10\n", "--operator-out OUT/op", 2,
     ": SCRIPT: line 2: expected SECONDS, a decimal number"},
    {"--max-time in hexadecimal", "wait 1\n", "--operator-out OUT/op --max-time 0x10", 2,
     ": --max-time 0x10: expected SECONDS"},
    {"image missing", "wait 1\n", "--operator-out OUT/op", 2, "/nonexistent/", true},
};

// Each case on both back ends.
class RunnerEdges : public ::testing::TestWithParam<Runner> {};

size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST_P(RunnerEdges, EachEndsWithItsStatusAndMessageAndLeavesNothingOnFailure) {
  const Runner& runner = GetParam();
  const ScratchDir scratch;
  const std::string& dir = scratch.path;
  for (const Edge& e : kEdges) {
    const std::string out = dir + "out/";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const std::string script = e.script != nullptr ? dir + "script.txt" : out;
    if (e.script != nullptr) std::ofstream(script) << e.script;
    // NOLINTBEGIN(performance-inefficient-string-concatenation): one command line a case
    const std::string command =
        (e.missing_image ? runner.missing_image : runner.program + " " + runner.image) +
        " --script " + script + " " + replaced(e.options, "OUT/", out) + " 2>" + dir + "err";
    // NOLINTEND(performance-inefficient-string-concatenation)
    EXPECT_EQ(exit_status(command), e.status) << e.what << ": " << command;
    const std::string errors = slurp(dir + "err");
    const std::string message = replaced(replaced(e.message, "OUT/", out), "SCRIPT", script);
    if (e.status == 0) {
      EXPECT_EQ(errors, "") << e.what;
    } else {
      EXPECT_NE(errors.find(e.missing_image ? message : "phsim" + message), std::string::npos)
          << e.what << ": " << errors;
    }
    if (e.status == 2) {
      EXPECT_TRUE(std::filesystem::is_empty(out)) << e.what << ": outputs left in " << out;
    }
  }
}

// A run refused or failed changes no file that was there: KEEP holds
// "precious", LINK is a symbolic link to it, HARD a second name of it, DIR a
// directory. A run that succeeds writes through the link, which stays one.
struct Kept {
  const char* what;
  const char* options;
  int status;
};

const Kept kKept[] = {
    {"one file for two outputs", "--operator-out OUT/keep --log OUT/keep", 2},
    {"the same file through a symbolic link", "--operator-out OUT/link --log OUT/keep", 2},
    {"the same file through a hard link", "--operator-out OUT/hard --log OUT/keep", 2},
    {"a directory for the log", "--operator-out OUT/keep --log OUT/dir", 2},
    {"the operator link to a full device", "--operator-out /dev/full --log OUT/keep", 2},
    {"the sensor link to a full device", "--sensor-out /dev/full --operator-out OUT/keep", 2},
    {"a written run through the link", "--operator-out OUT/link", 0},
};

TEST_P(RunnerEdges, RefusedAndFailedRunsKeepTheFilesThatWereThere) {
  const Runner& runner = GetParam();
  const ScratchDir scratch;
  const std::string& dir = scratch.path;
  // The reading's request puts bytes on the sensor link.
  std::ofstream(dir + "script.txt") << "wait 1.1\nsend \"k\"\nidle\nsend \"E\\r\"\nidle\n"
                                       "send \"7\"\nidle\n";
  for (const Kept& k : kKept) {
    const std::string out = dir + "out/";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out + "dir");
    std::ofstream(out + "keep") << "precious";
    std::filesystem::create_symlink("keep", out + "link");
    std::filesystem::create_hard_link(out + "keep", out + "hard");
    const std::string command = runner.program + " " + runner.image + " --script " + dir +
                                "script.txt " + replaced(k.options, "OUT/", out) + " 2>/dev/null";
    EXPECT_EQ(exit_status(command), k.status) << k.what;
    EXPECT_EQ(slurp(out + "keep") == "precious", k.status != 0) << k.what;
    EXPECT_EQ(slurp(out + "hard"), "precious") << k.what;
    EXPECT_TRUE(std::filesystem::is_symlink(out + "link")) << k.what;
    EXPECT_EQ(entries_in(out), 4u) << k.what << ": a temporary file left in " << out;
  }
}

// A quit signal ends a scripted run after its step with 128 + its number,
// and the outputs hold what the run wrote, whole.
TEST_P(RunnerEdges, ASignalEndsTheRunWithWhatItWrote) {
  const Runner& runner = GetParam();
  const ScratchDir scratch;
  const std::string& dir = scratch.path;
  {
    std::ofstream script(dir + "long.txt");
    script << "wait 1.1\nsend \"k\"\n";
    for (int i = 0; i < 400000; ++i) script << "wait 0.001\nsend \"S\\r\"\n";
  }
  const std::string command = "exec " + runner.program + " " + runner.image + " --script " + dir +
                              "long.txt --max-time 100000 --operator-out " + dir + "op --log " +
                              dir + "log";
  const pid_t pid = hostio::start_program({"/bin/sh", "-c", command}, {});
  ASSERT_GE(pid, 0);
  usleep(1'500'000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  const std::string log = slurp(dir + "log");
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "a cut log";
  EXPECT_EQ(entries_in(dir), 3u) << "the script and both outputs, no temporary file";
}

// Waits add up exactly: 2,000 waits of 300 ns (4.8 cycles) after 1.0186 s put
// the key's stop bit at 1,019,460 us on both back ends; each wait rounded
// alone to 5 cycles would put it 25 us later.
TEST_P(RunnerEdges, ManyShortWaitsAddUpExactly) {
  const Runner& runner = GetParam();
  const ScratchDir scratch;
  const std::string& dir = scratch.path;
  {
    std::ofstream script(dir + "waits.txt");
    script << "wait 1.0186\n";
    for (int i = 0; i < 2000; ++i) script << "wait 0.0000003\n";
    script << "send \"k\"\nidle\n";
  }
  const std::string command = runner.program + " " + runner.image + " --script " + dir +
                              "waits.txt --operator-out /dev/null --log " + dir + "log";
  ASSERT_EQ(exit_status(command), 0);
  EXPECT_NE(slurp(dir + "log").find("1019460 rx operator 6B\n"), std::string::npos)
      << slurp(dir + "log");
}

INSTANTIATE_TEST_SUITE_P(Both, RunnerEdges, testing::ValuesIn(kRunners),
                         [](const testing::TestParamInfo<Runner>& info) {
                           return std::string(info.param.name);
                         });

// --- The chip image on the ARM core ---------------------------------------------

// A chip image as quellor's, IMAGE.bin and IMAGE.elf made by a case from
// quellor's own (or the probe program's), in a directory that PHS_CHIP_DIR
// names for phsim --arm and for the cross-check's ARM side.
class ChipImage : public ::testing::Test {
 protected:
  ScratchDir scratch;
  const std::string& dir = scratch.path;

  void write(const std::string& bin, const std::string& elf) const {
    std::ofstream(dir + "quellor.bin", std::ios::binary) << bin;
    std::ofstream(dir + "quellor.elf", std::ios::binary) << elf;
  }
  // A runner's exit status with PHS_CHIP_DIR at the directory; what it said
  // on both outputs goes to `said`.
  int run(const std::string& command, std::string& said) const {
    const std::string chip_dir = dir.substr(0, dir.size() - 1);  // as a user names it
    const int status =
        exit_status("PHS_CHIP_DIR=" + chip_dir + " " + command + " >" + dir + "said 2>&1");
    said = slurp(dir + "said");
    return status;
  }
  int phsim(const std::string& script, std::string& said) const {
    std::ofstream(dir + "script.txt") << script;
    return run(std::string(PHSIM) + " quellor --arm --script " + dir +
                   "script.txt --operator-out " + dir + "op.bin",
               said);
  }
  int crosscheck(std::string& said) const {
    return run(std::string(CROSSCHECK) +
                   " quellor --inputs 1 --workers 1 --shrink-seconds 0 --out " + dir + "out",
               said);
  }
};

// Each image phsim --arm refuses, naming the file and what is wrong, or
// runs into the fault the chip would take; never a signal. The cross-check
// says the same of it: it cannot start, or the ARM core parts from the host.
TEST_F(ChipImage, EachBadImageIsRefusedByNameOrEndsAsTheChipWould) {
  const std::string bin = slurp(PHS_CHIP_DIR "/quellor.bin");
  const std::string elf = slurp(PHS_CHIP_DIR "/quellor.elf");
  const std::string other = slurp(PHS_CHIP_DIR "/tarnwick.bin");
  ASSERT_GT(bin.size(), 0x300u);
  const std::string size = std::to_string(bin.size());
  const std::string vectors = bin.substr(0, size_t{4} * tm4c123::kVectorWords);
  const size_t vectors_in_elf = elf.find(vectors);
  ASSERT_NE(vectors_in_elf, std::string::npos);
  // The same change of the vector table in the .bin and in the ELF's .intvecs.
  const auto both = [&](const std::function<void(std::string&)>& change) {
    return [&, change](std::string& b, std::string& e) {
      std::string table = vectors;
      change(table);
      b.replace(0, table.size(), table);
      e.replace(vectors_in_elf, table.size(), table);
    };
  };
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, so that a failure repeats
  std::mt19937 random(1);
  std::string noise(bin.size(), '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const struct {
    const char* what;
    std::function<void(std::string& bin, std::string& elf)> make;
    int status;           // phsim's; 2 refused, 3 parked
    std::string message;  // after the runner's name; DIR/ the directory
  } cases[] = {
      {"zeros", [](std::string& b, std::string&) { b.assign(b.size(), '\0'); }, 2,
       "DIR/quellor.bin does not match DIR/quellor.elf: at 0x0000"},
      {"ones", [](std::string& b, std::string&) { b.assign(b.size(), '\xFF'); }, 2,
       "DIR/quellor.bin does not match DIR/quellor.elf: at 0x00000000, in .intvecs, the .bin "
       "holds 0xFF"},
      {"random bytes", [&](std::string& b, std::string&) { b = noise; }, 2,
       "DIR/quellor.bin does not match DIR/quellor.elf: at 0x0000"},
      {"empty", [](std::string& b, std::string&) { b.clear(); }, 2, "DIR/quellor.bin is empty"},
      {"8 bytes", [](std::string& b, std::string&) { b.resize(8); }, 2,
       "DIR/quellor.bin holds 8 bytes, but DIR/quellor.elf stores " + size +
           " bytes from address 0: the .bin was not made from this ELF"},
      {"beyond the flash",
       [](std::string& b, std::string&) { b.append(tm4c123::kFlashBytes, '\xFF'); }, 2,
       "DIR/quellor.bin holds " + std::to_string(bin.size() + tm4c123::kFlashBytes) +
           " bytes, more than the chip's 262144 bytes of flash"},
      {"another image's", [&](std::string& b, std::string&) { b = other; }, 2,
       "DIR/quellor.bin holds " + std::to_string(other.size()) + " bytes, but DIR/quellor.elf"},
      {"a byte of code changed", [](std::string& b, std::string&) { b[0x300] ^= 1; }, 2,
       "DIR/quellor.bin does not match DIR/quellor.elf: at 0x00000300, in .text, the .bin holds"},
      {"an ELF without FaultISR",
       [](std::string&, std::string& e) {
         e = replaced(e, std::string("\0FaultISR\0", 10), std::string("\0FaultISX\0", 10));
       },
       2, "DIR/quellor.elf has no symbol FaultISR: the ARM core parks the processor"},
      {"an ELF cut short", [](std::string&, std::string& e) { e.resize(4096); }, 2,
       "DIR/quellor.elf: read past the end of the ELF file"},
      // The reset takes the vector as it is; the first instruction then
      // faults (INVSTATE), and the hard fault's handler parks.
      {"a reset vector without the Thumb bit", both([](std::string& t) { t[4] &= '\xFE'; }), 3,
       ": the processor parked in FaultISR"},
      // The hard fault's vector lacks it too: the fault in its handler locks
      // the processor up.
      {"a vector table of zeros", both([](std::string& t) { t.assign(t.size(), '\0'); }), 7,
       ": the processor locked up"},
  };
  for (const auto& c : cases) {
    std::string b = bin, e = elf;
    c.make(b, e);
    write(b, e);
    const std::string message = replaced(c.message, "DIR/", dir);
    std::string said;
    EXPECT_EQ(phsim("idle\n", said), c.status) << c.what << ": " << said;
    EXPECT_NE(said.find((c.status == 2 ? "phsim: " : "phsim") + message), std::string::npos)
        << c.what << ": " << said;
    if (c.status == 2) {
      EXPECT_EQ(crosscheck(said), 3) << c.what << ": " << said;
      EXPECT_NE(said.find("crosscheck: " + message), std::string::npos) << c.what << ": " << said;
    } else {
      EXPECT_EQ(crosscheck(said), 1) << c.what << ": " << said;
      const char* end = c.status == 7 ? ", ARM core lockup" : ", ARM core parked in ";
      EXPECT_NE(said.find(end), std::string::npos) << c.what << ": " << said;
    }
  }
}

// A fault on the ARM core ends phsim's run with status 3, its message what
// the fault was, where in the image's source, and the frame it stacked,
// whose return address is the faulting PC.
TEST_F(ChipImage, AFaultSaysWhatItWasWhereAndItsFrame) {
  write(slurp(PHS_PROBE_DIR "/arm_probe.bin"), slurp(PHS_PROBE_DIR "/arm_probe.elf"));
  const struct {
    const char* key;
    const char* kind;
    const char* place;
  } cases[] = {
      {"u", "undefined instruction (UNDEFINSTR)", "undefined+0x0, probe.s:"},
      {"m", "read at 0x60000000, outside the memory map", "outside+0x4, probe.s:"},
  };
  for (const auto& c : cases) {
    std::string said;
    EXPECT_EQ(phsim(std::string("send \"c\"\nidle\nsend \"") + c.key + "\"\nidle\n", said), 3)
        << said;
    const std::string start =
        std::string("phsim: the processor parked in FaultISR (") + c.kind + " at pc 0x";
    const size_t at = said.find(start);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string pc = said.substr(at + start.size() - 2, 10);
    EXPECT_EQ(said.substr(at + start.size() + 8, 4 + std::strlen(c.place)),
              std::string(" in ") + c.place)
        << said;
    EXPECT_NE(said.find("; frame r0=0x", at), std::string::npos) << said;
    EXPECT_NE(said.find(" lr=0xFFFFFFE9 pc=" + pc + " xpsr=0x", at), std::string::npos) << said;
  }
}

// A read of a register the board does not model ends the run with status 6
// and the board's message, the outputs written.
TEST_F(ChipImage, AnAccessTheBoardDoesNotModelEndsTheRunWithItsOwnStatus) {
  write(slurp(PHS_PROBE_DIR "/arm_probe.bin"), slurp(PHS_PROBE_DIR "/arm_probe.elf"));
  std::string said;
  EXPECT_EQ(phsim("send \"c\"\nidle\nsend \"w\"\nidle\n", said), 6);
  EXPECT_NE(said.find("phsim: simulated board: unsupported read at 0x40000000 (pc 0x"),
            std::string::npos)
      << said;
  EXPECT_TRUE(std::filesystem::exists(dir + "op.bin"));
}

}  // namespace
