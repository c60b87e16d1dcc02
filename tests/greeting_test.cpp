// Start-up of both bridge editions: the reset state, the bring-up's link
// rates and the greeting with its flashes and closing pause.
#include <gtest/gtest.h>

#include <vector>

#include "app/phase.h"
#include "board/board.h"
#include "simboard/session.h"

using namespace sim;

namespace {

// Starts simulated sessions of both images and checks their globals, the bytes on the two links
// and the LED edges. Apart from the held sessions of ResetState, each test runs its session until
// it idles or for a set time and then reads what the board recorded. Times are compared in exact
// clock cycles, so the constants here must carry the same rounding as the program's own delays.
constexpr Cycles kFrame38400 = 4168;  // 10 bits of 416.75 cycles (IBRD 26, FBRD 3)
constexpr Cycles kFrame115200 = 1390;
// The division comes first and drops the remainder, as in the program's delay call: at 16 MHz this
// is 3 * 5333 = 15999 cycles, one short of a full millisecond.
constexpr Cycles kMs = 3 * (Cycles{kClockHz} / 3000);  // SysCtlDelay(clock / 3000)
constexpr Cycles kSecond = 3 * (Cycles{kClockHz} / 3);

std::vector<Cycles> led_edges(const Session& s, Event::Kind kind) {
  std::vector<Cycles> at;
  for (const Event& e : s.board().events())
    if (e.kind == kind) at.push_back(e.at);
  return at;
}

class ResetState : public ::testing::TestWithParam<const char*> {};

TEST_P(ResetState, GlobalsHoldTheirInitialValuesBeforeMainRuns) {
  Session s(GetParam(), Session::Start::Held);
  for (const char* name : {"ready", "pH_READY", "count", "done", "a", "b", "z"})
    EXPECT_EQ(s.flag(name), 0) << name;
  EXPECT_EQ(s.flag("x"), 17);
  EXPECT_EQ(s.flag("btn1"), 1);
  EXPECT_EQ(s.global<float>("pH"), 0.0f);
  for (const char* name : {"test", "pH_in", "pc_in", "pH_out", "pc_out"})
    EXPECT_EQ(s.bytes(name, 20), std::string(20, '\0')) << name;
  // The two escape sequences take 4 and 6 bytes; 20 zeros fill up the 30.
  EXPECT_EQ(s.bytes("string", 30), std::string("\x1b[2J\x1b[1;1H") + std::string(20, '\0'));
}

INSTANTIATE_TEST_SUITE_P(BothEditions, ResetState, ::testing::Values("quellor", "bridge_image"));

TEST(Greeting, ConvertingEditionSendsTwentyPacedBytesAt38400) {
  Session s("quellor");
  EXPECT_EQ(s.flag("setup"), 0);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  // The length is given because the text holds zeros: 6 bytes of escape sequence, 11 of text and 3
  // zeros make 20.
  EXPECT_EQ(s.output(Link::Operator), std::string("\x1b[1;1HCalibrate? \0\0\0", 20));
  EXPECT_EQ(s.output(Link::Sensor), "");

  // One byte a millisecond, each under a 1 ms flash; the line needs 260 us a byte.
  const auto& wire = s.board().transmitted(Link::Operator);
  const auto on = led_edges(s, Event::Kind::LedOn);
  const auto off = led_edges(s, Event::Kind::LedOff);
  ASSERT_EQ(on.size(), 20u);
  ASSERT_EQ(off.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(wire[i].start, on[i]);
    EXPECT_EQ(off[i] - on[i], kMs);
  }
  // A flash outlasts a frame, so each byte has left the line before the next one starts.
  EXPECT_GT(kMs, kFrame38400);
}

TEST(Greeting, ConvertingEditionBecomesReadyOneSecondAfterTheLastFlash) {
  Session s("quellor");
  s.run_for(milliseconds(30));
  const Cycles last_off = led_edges(s, Event::Kind::LedOff).back();
  EXPECT_EQ(s.flag("ready"), phase::kInput);  // the closing pause
  s.run_for(last_off + kSecond - 1 - s.now());
  EXPECT_EQ(s.flag("ready"), phase::kInput);
  s.run_for(1);
  EXPECT_EQ(s.flag("ready"), phase::kAnswerPrompt);
  EXPECT_EQ(s.bytes("pc_out", 20), std::string(20, '\0'));
}

TEST(Greeting, PassThroughEditionSendsSixteenBytesAt115200AndIsReadyAtOnce) {
  Session s("bridge_image");
  EXPECT_EQ(s.flag("ready"), phase::kAnswerPrompt);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  EXPECT_EQ(s.output(Link::Operator), "\x1b[1;1HCalibrate?");
  EXPECT_EQ(s.flashes(), 0);
  const auto& wire = s.board().transmitted(Link::Operator);
  for (size_t i = 1; i < wire.size(); ++i)
    EXPECT_EQ(wire[i].start - wire[i - 1].start, kFrame115200);
  EXPECT_EQ(s.output(Link::Sensor), "");
}

// The board's log holds each delay from its start to its end, and each
// handler's entry: the greeting's flashes of 1 ms, each the LED's time on,
// then its closing second; a key's receive interrupt entered when the
// receive timeout's 32 bit periods have passed after its stop bit (the one
// byte stays below the FIFO's trigger level), and the entry's cycles.
TEST(Greeting, TheLogHoldsEachDelayAndTheKeysHandlerEntry) {
  Session s("quellor");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  s.send(Link::Operator, "k");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  std::vector<Cycles> delays, lit, entries;
  Cycles started = 0, on = 0, received = 0;
  for (const Event& e : s.board().events()) {
    if (e.kind == Event::Kind::DelayStart) started = e.at;
    if (e.kind == Event::Kind::DelayEnd) delays.push_back(e.at - started);
    if (e.kind == Event::Kind::LedOn) on = e.at;
    if (e.kind == Event::Kind::LedOff) lit.push_back(e.at - on);
    if (e.kind == Event::Kind::Rx) received = e.at;
    if (e.kind == Event::Kind::Enter) {
      EXPECT_EQ(e.byte, board::kOperatorLinkInterrupt);
      entries.push_back(e.at - received);
    }
  }
  ASSERT_EQ(delays.size(), 21u);
  EXPECT_EQ(std::vector<Cycles>(delays.begin(), delays.end() - 1), lit);
  EXPECT_EQ(lit, std::vector<Cycles>(20, kMs));
  EXPECT_EQ(delays.back(), kSecond);
  constexpr Cycles kTimeout38400 = 32 * 1667 / 4;  // 32 bit periods of 416.75 cycles
  EXPECT_EQ(entries, std::vector<Cycles>{kTimeout38400 + Nvic::kEntryCycles});
}

TEST(Greeting, NothingFollowsUntilAKeyArrives) {
  for (const char* image : {"quellor", "bridge_image"}) {
    Session s(image);
    s.run_until_idle();
    const size_t sent = s.output(Link::Operator).size();
    EXPECT_EQ(s.run_for(seconds(30)), Stop::Time) << image;
    EXPECT_EQ(s.output(Link::Operator).size(), sent) << image;
  }
}

}  // namespace
