// Start-up of every image: the reset state and the greeting.
#include <gtest/gtest.h>

#include "simboard/session.h"

using namespace sim;

namespace {

TEST(Greeting, ConvertingEditionSendsTwentyPacedBytesThenPausesOneSecond) {
  Session s("quellor");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  EXPECT_EQ(s.output(Link::Operator), std::string("\x1b[1;1HCalibrate? \0\0\0", 20));
  EXPECT_EQ(s.flashes(), 20);
  EXPECT_EQ(s.flag("ready"), 1);
}

TEST(Greeting, PassThroughEditionSendsSixteenBytesWithoutFlash) {
  Session s("bridge_image");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  EXPECT_EQ(s.output(Link::Operator), "\x1b[1;1HCalibrate?");
  EXPECT_EQ(s.flashes(), 0);
  EXPECT_EQ(s.flag("ready"), 1);
}

}  // namespace
