// The simulator's scripts and its front end: script lines and their errors,
// and phsim's outputs and exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runner/script.h"
#include "tests/scratch_dir.h"

namespace {

using runner::Action;

TEST(Script, ReadsEachCommandWithItsEscapes) {
  std::istringstream in(
      "# greeting\n"
      "\n"
      "send \"a\\r\\n\\t\\0\\\\\\\"\\x1B\\x7f\"\n"
      "  sensor \"8.12\\r\"  \n"
      "wait 1.5\n"
      "idle\n");
  const std::vector<Action> actions = runner::parse_script(in);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0].kind, Action::Kind::Send);
  EXPECT_EQ(actions[0].bytes, std::string("a\r\n\t\0\\\"\x1b\x7f", 9));
  EXPECT_EQ(actions[0].line, 3);
  EXPECT_EQ(actions[1].kind, Action::Kind::Sensor);
  EXPECT_EQ(actions[1].bytes, "8.12\r");
  EXPECT_EQ(actions[2].kind, Action::Kind::Wait);
  EXPECT_DOUBLE_EQ(actions[2].seconds, 1.5);
  EXPECT_EQ(actions[3].kind, Action::Kind::Idle);
}

TEST(Script, BadLinesAreNamedByNumber) {
  const char* bad[] = {
      "jump 3",        "send abc", "send \"abc", "send \"a\" b", "send \"\\q\"",
      "send \"\\x4\"", "wait",     "wait -1",    "wait 1s",      "idle now",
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

// Runs phsim in a scratch directory; returns its exit status.
class Phsim : public ::testing::Test {
 protected:
  ScratchDir scratch;
  const std::string& dir = scratch.path;

  int run(const std::string& image, const std::string& script, const std::string& options = "") {
    std::ofstream(dir + "script.txt") << script;
    const std::string command = std::string(PHSIM) + " " + image + " --script " + dir +
                                "script.txt --operator-out " + dir + "op.bin --log " + dir +
                                "log.txt " + options + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string file(const std::string& name) {
    std::ifstream in(dir + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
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
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(file("decoded.bin"), file(output)) << wire;
  }
}

TEST_F(Phsim, ExitStatusSaysHowTheRunEnded) {
  EXPECT_EQ(run("quellor", "wait 0.5\n"), 0);
  EXPECT_EQ(run("quellor", "wait 2\n", "--max-time 1"), 4);
  EXPECT_EQ(run("quellor", "bogus\n"), 2);
  EXPECT_EQ(run("nonesuch", "idle\n"), 2);
  EXPECT_EQ(run("quellor", "idle\n", "--fast"), 2);  // a live run's option
  EXPECT_EQ(run("quellor", "idle\n", "--max-time inf"), 2);
}

}  // namespace
