// A reading in both editions: the request on the sensor link, the reply
// collected from the operator link, the converting edition's value, caption
// and copy of the reply; the pass-through edition's screens around the echo.
#include <cmath>

#include "tests/bridge_fixture.h"

using namespace bridge_test;

namespace {

const std::string kRequest = "1" + padded("R\r\n");
const std::string kCaption = padded("\nCurrent pH is: ");

// What the converting edition sends once it has the reply: the echo, the
// value (when there is one), the caption, the reply, a line feed and the
// dispatcher's block.
std::string report(const std::string& echo, const std::string& value, const std::string& reply) {
  return echo + (value.empty() ? "" : padded(value)) + kCaption + padded(reply) + "\n" + nul(20);
}

class ConvertingReading : public ::testing::Test {
 protected:
  void SetUp() override { br.make_reading_due(); }
  Bridge br{kConverting};
};

struct ReplyCase {
  std::string name;
  std::string reply;
  std::string value;  // the converted value sent; empty: none
  float pH;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ConvertedReply : public ConvertingReading, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ConvertedReply, ValueFromSevenPointFiveIsSentBeforeTheCaptionAndTheReply) {
  const ReplyCase& c = GetParam();
  const int mark = br.s.flashes();
  const Sent sent = br.type(c.reply);
  EXPECT_EQ(sent.sensor_link, kRequest);
  EXPECT_EQ(sent.operator_link, report(c.reply, c.value, c.reply));
  EXPECT_EQ(br.s.flashes() - mark, 20 + (c.value.empty() ? 0 : 20) + 3 * 20);
  const float pH = br.s.global<float>("pH");
  if (std::isnan(c.pH)) {
    EXPECT_TRUE(std::isnan(pH));
  } else {
    EXPECT_EQ(pH, c.pH);
  }
  EXPECT_EQ(br.s.bytes("pH_in", 20), nul(20));
  EXPECT_EQ(br.s.flag("setup"), 1);
  EXPECT_EQ(br.s.flag("pH_READY"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ConvertedReply,
    ::testing::Values(
        ReplyCase{"SevenPointFive", "7.5\r", "7.5000", 7.5f},
        ReplyCase{"JustBelowSevenPointFive", "7.49\r", "", 7.49f},
        ReplyCase{"EightPointTwelveIsCut", "8.12\r", "8.1199", 8.12f},
        ReplyCase{"ManyDecimalsAreCut", "12.3456789\r", "12.3456", 12.3456789f},
        ReplyCase{"TextAfterTheNumberIsIgnored", "7.5abc\r", "7.5000", 7.5f},
        ReplyCase{"BareCarriageReturn", "\r", "", 0.0f}, ReplyCase{"NoNumber", "abc\r", "", 0.0f},
        ReplyCase{"Negative", "-8\r", "", -8.0f},
        ReplyCase{"LargestBelowTwoToThe31", "2147483520\r", "2147483520.0000", 2147483520.0f},
        ReplyCase{"TwoToThe31", "2147483648\r", "", 2147483648.0f},
        ReplyCase{"BeyondFloat", "1e40\r", "", INFINITY},
        ReplyCase{"Infinity", "inf\r", "", INFINITY}, ReplyCase{"NotANumber", "nan\r", "", NAN}),
    [](const auto& info) { return info.param.name; });

// The byte that enters the handler waits in the receiver through the request
// and its pauses, and is echoed when the collection starts.
TEST_F(ConvertingReading, ByteThatStartsTheReadingIsTheReplysFirstByte) {
  const Sent first = br.type("9");
  EXPECT_EQ(first.sensor_link, kRequest);
  EXPECT_EQ(first.operator_link, "9");
  const Cycles request_done = last(blocks(br.s)).last_off;
  EXPECT_EQ(last(br.s.board().transmitted(Link::Operator)).start, request_done + kThreeSeconds);

  EXPECT_EQ(br.type(".5\r").operator_link, report(".5\r", "9.5000", "9.5\r"));
}

// A reply of 20 bytes without a carriage return fills pH_in with no NUL:
// the conversion and the copy stop there, and the bytes after it start the
// next reading.
TEST_F(ConvertingReading, TwentyByteReplyIsTakenWholeAndTheRestStartsTheNextReading) {
  const std::string twenty = "00000000000000000008";
  ASSERT_EQ(br.type("0").operator_link, "0");
  const Sent sent = br.type(twenty.substr(1) + "12345");
  EXPECT_EQ(sent.operator_link, report(twenty.substr(1), "8.0000", twenty) + "12345");
  EXPECT_EQ(sent.sensor_link, kRequest);
  EXPECT_EQ(br.s.bytes("pH_in", 20), padded("12345"));

  EXPECT_EQ(br.type("\r").operator_link, report("\r", "12345.0000", "12345\r"));
}

TEST_F(ConvertingReading, SecondReplyStartsInAClearedBuffer) {
  ASSERT_EQ(br.type("12.3456789\r").operator_link,
            report("12.3456789\r", "12.3456", "12.3456789\r"));
  const Sent second = br.type("8\r");
  EXPECT_EQ(second.sensor_link, kRequest);
  EXPECT_EQ(second.operator_link, report("8\r", "8.0000", "8\r"));
  EXPECT_EQ(br.s.global<float>("pH"), 8.0f);
}

// The pass-through edition sends nothing on the sensor link and shows the
// reply only as its echo, between two screens.
TEST(PassThroughReading, ReplyIsEchoedBetweenTwoScreens) {
  for (const std::string reply : {"7.5\r", "\r"}) {
    Bridge br(kPassThrough);
    br.make_reading_due();
    std::string out = br.type(reply.substr(0, 1)).operator_link;
    EXPECT_EQ(out.substr(0, 31), screen() + reply[0]);
    if (reply.size() > 1) out += br.type(reply.substr(1)).operator_link;
    EXPECT_EQ(out, screen() + reply + screen()) << reply;
    EXPECT_EQ(br.s.bytes("pc_in", 20), padded(reply));
    EXPECT_EQ(br.s.flag("pH_READY"), 0);
    EXPECT_EQ(br.s.output(Link::Sensor), "");
  }
}

// The reading leaves its count of reply characters for the command line read
// next in the same entry, which so ends that many characters earlier.
TEST(PassThroughReading, LineAfterAReadingEndsEarlierByTheReplysLength) {
  Bridge br(kPassThrough);
  br.make_reading_due();
  br.type("7.5\r");
  const std::string seventeen = "abcdefghijklmnopq";
  EXPECT_EQ(br.type(seventeen + "r\r").operator_link,
            answer(kPassThrough, seventeen) + answer(kPassThrough, "r\r"));
}

TEST(PassThroughReading, TwentyCharacterReplyEndsTheNextLineAtOnceWithAnEmptyKey) {
  Bridge br(kPassThrough);
  br.make_reading_due();
  EXPECT_EQ(br.type("1").operator_link, screen() + "1");
  // The screen emptied the line, so its key is a NUL byte: not in the menu.
  EXPECT_EQ(br.type("2345678901234567890").operator_link,
            "2345678901234567890" + screen() + kError + '\0' + screen());
  EXPECT_EQ(br.type("S\r").operator_link, answer(kPassThrough, "S\r"));
}

}  // namespace
