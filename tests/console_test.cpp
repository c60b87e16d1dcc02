// The calibration prompt console: its greeting, the "n" answer, the hello
// screen with its flashes and pause, and one screen for each keystroke.
#include <gtest/gtest.h>

#include "app/phase.h"
#include "simboard/session.h"

using namespace sim;

namespace {

const std::string kScreen =
    std::string("\x1b[2J\x1b[1;1H") + std::string(7, '\0') + "hello\n" + std::string(7, '\0');

class Console : public ::testing::Test {
 protected:
  Session s{"tarnwick"};

  // The operator's key; returns what the console sent in answer.
  std::string press(const std::string& key) {
    const size_t before = s.output(Link::Operator).size();
    s.send(Link::Operator, key);
    EXPECT_EQ(s.run_until_idle(), Stop::Idle);
    return s.output(Link::Operator).substr(before);
  }
};

TEST_F(Console, GreetsWithSixteenBytesAndNoFlash) {
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  EXPECT_EQ(s.output(Link::Operator), std::string("\x1b[2JCalibrate? \0", 16));
  EXPECT_EQ(s.flashes(), 0);
  EXPECT_EQ(s.flag("ready"), phase::kAnswerPrompt);
}

TEST(ConsolePrompt, AnswersAnyKeyWithNThenShowsTheScreen) {
  for (const char* key : {"y", "n", "\r", "Q"}) {
    Session fresh("tarnwick");
    fresh.send(Link::Operator, key);
    fresh.run_until_idle();
    EXPECT_EQ(fresh.output(Link::Operator).substr(16), "n" + kScreen) << key;
  }
}

TEST_F(Console, ScreenTakesThirteenFlashesToComposeAndThirtyToSendThenThreeSeconds) {
  s.run_until_idle();
  const Cycles pressed = s.now();
  EXPECT_EQ(press("k"), "n" + kScreen);
  EXPECT_EQ(s.flashes(pressed), 43);
  const auto& wire = s.board().transmitted(Link::Operator);
  // The 13 composing flashes come between the answer and the screen's first byte.
  int composing = 0;
  for (const Event& e : s.board().events())
    composing += e.kind == Event::Kind::LedOn && e.at >= wire[16].start && e.at < wire[17].start;
  EXPECT_EQ(composing, 13);
  Cycles last_off = 0;
  for (const Event& e : s.board().events())
    if (e.kind == Event::Kind::LedOff) last_off = e.at;
  // SysCtlDelay(clock) is 3 s; then the handler returns and the board idles.
  EXPECT_EQ(s.now(), last_off + 3 * Cycles{kClockHz} + Nvic::kReturnCycles);
  EXPECT_EQ(s.bytes("string", 30), kScreen);
}

TEST_F(Console, EveryLaterKeystrokeShowsTheSameScreenOnce) {
  press("k");
  for (const char* key : {"a", "bc"}) {
    const Cycles pressed = s.now();
    EXPECT_EQ(press(key), kScreen) << key;
    EXPECT_EQ(s.flashes(pressed), 43) << key;
  }
  // A keystroke left in the receiver would bring the screen back every 3 s.
  const size_t sent = s.output(Link::Operator).size();
  s.run_for(seconds(20));
  EXPECT_EQ(s.output(Link::Operator).size(), sent);
}

}  // namespace
