// The receive handler's hand-on between phases in both editions: booting,
// the prompt, command lines and their reply, a reading due, and the
// converting edition's reading phase, where every receive interrupt reads.
#include "app/phase.h"
#include "tests/bridge_fixture.h"

using namespace bridge_test;

namespace {

const std::string kGreeting("\x1b[1;1HCalibrate? \0\0\0", 20);
const std::string kRequest = "1" + padded("R\r\n");

class EachEdition : public ::testing::TestWithParam<Edition> {};

INSTANTIATE_TEST_SUITE_P(BothEditions, EachEdition, ::testing::ValuesIn(kEditions),
                         [](const auto& info) { return edition_name(info.param); });

// While the converting edition sends its greeting, ready is 0: the handler,
// entered by the key's receive time-out, neither answers nor echoes it.
TEST(Booting, KeyArrivingDuringTheGreetingIsNeitherAnsweredNorEchoed) {
  Session s("quellor");
  s.send(Link::Operator, "k");
  s.run_for(sim::milliseconds(19.5));
  EXPECT_EQ(s.flag("ready"), phase::kStartUp);
  EXPECT_EQ(s.board().received(Link::Operator).size(), 1u);
  EXPECT_EQ(s.output(Link::Operator), kGreeting);
}

// A command, a reading and its reply typed inside the greeting's closing
// pause: the greeting's end puts the prompt back with readings already on.
// The next key is answered and starts another reading; the operator link's
// interrupt does not stay asserted.
TEST(Booting, PromptPutBackAfterAReadingInsideTheGreetingIsAnsweredAgain) {
  Session s("quellor");
  s.run_for(sim::milliseconds(100));
  s.send(Link::Operator, "E\r8.12\r");
  ASSERT_EQ(settle(s), Stop::Idle);
  ASSERT_EQ(s.flag("setup"), 1);
  ASSERT_EQ(s.flag("ready"), phase::kAnswerPrompt);
  const size_t sent = s.output(Link::Operator).size();
  const size_t requests = s.output(Link::Sensor).size();
  s.send(Link::Operator, "k");
  ASSERT_EQ(settle(s), Stop::Idle);
  EXPECT_EQ(s.output(Link::Operator).substr(sent), "y");
  EXPECT_EQ(s.output(Link::Sensor).substr(requests), kRequest);
  s.send(Link::Operator, "7.5\r");
  ASSERT_EQ(settle(s), Stop::Idle);
  EXPECT_EQ(s.output(Link::Operator).substr(sent + 1, 5), "7.5\r7");
  EXPECT_EQ(s.flag("ready"), phase::kInput);
}

TEST_P(EachEdition, EntryWhileBootingLeavesTheKeyForThePrompt) {
  Bridge br(GetParam());
  const size_t sent = br.s.output(Link::Operator).size();
  br.s.global<int>("ready") = phase::kStartUp;
  br.s.send(Link::Operator, "k");
  br.s.run_for(sim::milliseconds(5));  // the time-out enters the handler several times
  EXPECT_EQ(br.s.output(Link::Operator).size(), sent);
  br.s.global<int>("ready") = phase::kAnswerPrompt;
  EXPECT_EQ(settle(br.s), Stop::Idle);
  EXPECT_EQ(br.s.output(Link::Operator).substr(sent), "y");
  EXPECT_EQ(br.s.flag("ready"), phase::kInput);
}

TEST_P(EachEdition, AnyKeyAtThePromptIsAnsweredWithYAndIsNoPartOfTheLine) {
  const Edition& edition = GetParam();
  for (const std::string key : {"k", "E", "1", "\r", "\x1b"}) {
    Bridge br(edition);
    EXPECT_EQ(br.type(key).operator_link, "y") << key;
    EXPECT_EQ(br.s.flag("ready"), phase::kInput);
    EXPECT_EQ(br.s.flag("pH_READY"), 0);
    EXPECT_EQ(br.s.flag("count"), edition.converting ? 1 : 0);
    EXPECT_EQ(br.type("1\r").operator_link, answer(edition, "1\r")) << key;
  }
}

// The reply runs with ready 3 and the line's count back at 0; its pause, and
// the wait for the next line, with ready 2.
TEST_P(EachEdition, ReplyRunsWithReadyThreeAndTheLineAfterItWithReadyTwo) {
  const Edition& edition = GetParam();
  Bridge br(edition);
  br.answer_prompt();
  const int mark = br.s.flashes();
  const int banner = edition.converting ? 0 : 13;
  const int reply_flashes = edition.converting ? 20 : 30;
  br.s.send(Link::Operator, "1\r");
  br.run_until_flashes(mark, banner);
  EXPECT_EQ(br.s.flag("ready"), phase::kInput);
  br.run_until_flashes(mark, banner + 1);
  EXPECT_EQ(br.s.flag("ready"), phase::kReply);
  EXPECT_EQ(br.s.flag("count"), 0);
  br.run_until_flashes(mark, banner + reply_flashes);
  br.s.run_for(kMs);
  EXPECT_EQ(br.s.flag("ready"), phase::kInput);
  EXPECT_EQ(br.s.flag("done"), 0);
  EXPECT_EQ(settle(br.s), Stop::Idle);
  EXPECT_EQ(br.s.flag("ready"), phase::kInput);
  EXPECT_EQ(br.s.flag("count"), 0);
  EXPECT_EQ(br.s.flashes() - mark, banner + reply_flashes);
}

// After "E" nothing happens until a byte arrives; its entry starts the
// reading, which begins with a 1 s pause.
TEST_P(EachEdition, ReadingWaitsForTheNextByteAndStartsOneSecondAfterItsEntry) {
  const Edition& edition = GetParam();
  Bridge br(edition);
  br.make_reading_due();
  const size_t sent = br.s.output(Link::Operator).size();
  EXPECT_EQ(br.s.run_for(sim::seconds(30)), Stop::Time);
  EXPECT_EQ(br.s.output(Link::Operator).size(), sent);
  EXPECT_EQ(br.s.output(Link::Sensor), "");

  const Sent reading = br.type("7");
  const Cycles entry = entry_after_last_byte(br.s, edition);
  if (edition.converting) {
    EXPECT_EQ(reading.sensor_link, kRequest);
    EXPECT_EQ(br.s.board().transmitted(Link::Sensor).at(0).start, entry + kSecond);
  } else {
    EXPECT_EQ(reading.operator_link, screen() + "7");
    EXPECT_EQ(br.s.board().transmitted(Link::Operator).at(sent).start, entry + kSecond);
  }
}

// A byte on the sensor link enters the same handler, which takes what waits
// there; at the prompt nothing else happens.
TEST(SensorLink, ByteAtThePromptIsDiscardedAndThePromptStillAnswers) {
  Bridge br(kConverting);
  const Sent sent = br.type("z", Link::Sensor);
  EXPECT_EQ(sent.operator_link, "");
  EXPECT_EQ(sent.sensor_link, "");
  EXPECT_EQ(br.s.flag("ready"), phase::kAnswerPrompt);
  br.answer_prompt();
}

class ReadingPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    br.make_reading_due();
    ASSERT_EQ(br.type("7.5\r").sensor_link, kRequest);
    ASSERT_EQ(br.s.flag("setup"), 1);
  }
  Bridge br{kConverting};
};

TEST_F(ReadingPhase, CommandKeyIsTakenAsAReadingNotAsAMenuKey) {
  const Sent sent = br.type("1\r");
  EXPECT_EQ(sent.sensor_link, kRequest);
  EXPECT_EQ(sent.operator_link,
            "1\r" + padded("\nCurrent pH is: ") + padded("1\r") + "\n" + nul(20));
  EXPECT_EQ(br.s.global<float>("pH"), 1.0f);
  EXPECT_EQ(br.s.bytes("pH_out", 20), padded("R\r\n"));
}

TEST_F(ReadingPhase, EachReadingIsFollowedByAnotherOnTheNextByte) {
  for (const std::string reply : {"8\r", "9\r", "10\r"}) {
    const Sent sent = br.type(reply);
    EXPECT_EQ(sent.sensor_link, kRequest) << reply;
    EXPECT_EQ(sent.operator_link.substr(0, reply.size() + 20),
              reply + padded(reply.substr(0, reply.size() - 1) + ".0000"));
  }
}

// The sensor link's byte starts one reading and no more: it is taken from
// the receiver, so its time-out does not enter the handler again.
TEST_F(ReadingPhase, ByteOnTheSensorLinkStartsOneReading) {
  const Sent started = br.type("s", Link::Sensor);
  EXPECT_EQ(started.sensor_link, kRequest);
  EXPECT_EQ(started.operator_link, "");
  const Sent done = br.type("8\r");
  EXPECT_EQ(done.sensor_link, "");
  EXPECT_EQ(done.operator_link, "8\r" + padded("8.0000") + padded("\nCurrent pH is: ") +
                                    padded("8\r") + "\n" + nul(20));
}

}  // namespace
