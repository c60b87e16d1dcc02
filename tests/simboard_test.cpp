// The simulated board's own semantics, wherever a fault in the model would
// hide a fault of the firmware: FIFOs, the receive time-out, re-entry of a
// pending interrupt, pins that are not routed, parked handlers, time.
#include <gtest/gtest.h>

#include "simboard/session.h"

using namespace sim;

namespace {

constexpr Cycles kFrame115200 = 1390;  // 10 bits of 139 cycles (IBRD 8, FBRD 44)
constexpr Cycles kTimeout115200 = 32 * 139;

class SimBoard : public ::testing::Test {
 protected:
  Session s{"probe"};

  void start(int program) { s.global<int>("probe_program") = program; }
  int accepted() const { return s.flag("probe_accepted"); }
  int entries() const { return s.flag("probe_entries"); }
  uint32_t status(int entry) const { return (&s.global<uint32_t>("probe_status"))[entry]; }
  std::vector<Cycles> led_on_times() const {
    std::vector<Cycles> times;
    for (const Event& e : s.board().events())
      if (e.kind == Event::Kind::LedOn) times.push_back(e.at);
    return times;
  }
};

TEST_F(SimBoard, TransmitFifoTakesSixteenBytesBehindTheOneOnTheWire) {
  start(1);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  EXPECT_EQ(accepted(), 17);
  EXPECT_EQ(s.output(Link::Operator), "ABCDEFGHIJKLMNOPQ");
  const auto& wire = s.board().transmitted(Link::Operator);
  for (size_t i = 1; i < wire.size(); ++i)
    EXPECT_EQ(wire[i].start - wire[i - 1].start, kFrame115200);
}

TEST_F(SimBoard, UnroutedTransmitPinIsSilentAndUnconfiguredUartNeverSends) {
  start(2);
  s.run_until_idle();
  EXPECT_EQ(accepted(), 3);  // the transmitter runs, into a pin that is not its own
  EXPECT_EQ(s.output(Link::Operator), "");
}

TEST_F(SimBoard, UartThatIsNotConfiguredHoldsOneByteAndSendsNothing) {
  start(3);
  s.run_until_idle();
  EXPECT_EQ(accepted(), 1);
  EXPECT_EQ(s.output(Link::Operator), "");
  s.send(Link::Operator, "z");
  s.run_until_idle();
  EXPECT_TRUE(s.board().received(Link::Operator).empty());
}

TEST_F(SimBoard, ReceiveFifoOverrunsAfterSixteenBytes) {
  s.global<int>("probe_handler_clears") = 0;
  start(1);  // no receive interrupt enabled: nothing reads
  s.run_until_idle();
  s.send(Link::Operator, std::string(20, 'r'));
  s.run_until_idle();
  EXPECT_EQ(s.board().received(Link::Operator).size(), 16u);
  EXPECT_EQ(s.board().overruns(Link::Operator), 4);
}

TEST_F(SimBoard, HalfFullFifoRaisesReceiveAtTheEighthByte) {
  s.global<int>("probe_handler_reads") = 1;
  start(4);
  s.run_until_idle();
  const Cycles sent = s.now();
  s.send(Link::Operator, "12345678");
  s.run_until_idle();
  ASSERT_EQ(entries(), 1);
  EXPECT_EQ(status(0), 0x10u);
  EXPECT_EQ(led_on_times().at(0), sent + 8 * kFrame115200 + Nvic::kEntryCycles);
}

TEST_F(SimBoard, TimeoutFollowsThirtyTwoQuietBitsAndReturnsAfterAClearThatLeavesBytes) {
  start(4);  // the handler clears the cause but reads nothing
  s.run_until_idle();
  const Cycles sent = s.now();
  s.send(Link::Operator, "k");
  s.run_for(kFrame115200 + 3 * kTimeout115200 + 200);
  ASSERT_EQ(entries(), 3);
  EXPECT_EQ(status(0), 0x40u);
  const auto on = led_on_times();
  EXPECT_EQ(on[0], sent + kFrame115200 + kTimeout115200 + Nvic::kEntryCycles);
  // The clear, at the handler's start, restarts the 32 bit periods.
  EXPECT_EQ(on[1] - on[0], kTimeout115200 + Nvic::kEntryCycles);
}

TEST_F(SimBoard, ReadingTheLastByteClearsTheTimeout) {
  s.global<int>("probe_handler_clears") = 0;
  s.global<int>("probe_handler_reads") = 1;
  start(4);
  s.run_until_idle();
  s.send(Link::Operator, "k");
  EXPECT_EQ(s.run_until_idle(), Stop::Idle);
  EXPECT_EQ(entries(), 1);
}

TEST_F(SimBoard, PendingInterruptReentersTheHandlerAndTimeStillPasses) {
  s.global<int>("probe_handler_clears") = 0;
  start(4);
  s.run_until_idle();
  s.send(Link::Operator, "k");
  EXPECT_EQ(s.run_until_idle(seconds(0.01)), Stop::Time);
  EXPECT_EQ(s.now(), seconds(0.01));
  EXPECT_GT(entries(), 1000);
}

TEST_F(SimBoard, InterruptBreaksIntoADelayAtItsCauseAndTheDelayStillRunsInFull) {
  s.global<int>("probe_handler_reads") = 1;
  start(4);
  s.run_until_idle();
  const Cycles began = s.now();
  s.send(Link::Operator, "12345678");
  start(5);  // a 1 s delay
  s.run_until_idle();
  ASSERT_EQ(entries(), 1);
  EXPECT_EQ(led_on_times().at(0), began + 8 * kFrame115200 + Nvic::kEntryCycles);
  EXPECT_GE(s.now(), began + 16'000'000);
}

TEST_F(SimBoard, PollJumpsToTheEventThatChangesTheStatus) {
  start(6);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);  // a poll with nothing to come is idle
  const Cycles sent = s.now();
  s.send(Link::Operator, "p");
  s.run_until_idle();
  EXPECT_EQ(s.flag("probe_polled"), 0x40);
  EXPECT_EQ(led_on_times().at(0), sent + kFrame115200 + kTimeout115200);
}

TEST_F(SimBoard, LedChangesOnlyOnceItsPinIsAnOutput) {
  start(7);
  s.run_until_idle();
  EXPECT_EQ(led_on_times().size(), 1u);
}

TEST_F(SimBoard, PortWithoutClockFaultsAndParksInFaultHandler) {
  start(8);
  EXPECT_EQ(s.run_until_idle(), Stop::Parked);
  EXPECT_EQ(s.board().parked_in(), "FaultISR");
  EXPECT_EQ(s.run_until_idle(), Stop::Parked);
}

TEST_F(SimBoard, InterruptBoundToTheDefaultHandlerParksTheProcessor) {
  start(9);
  s.run_until_idle();
  s.send(Link::Sensor, "s");
  EXPECT_EQ(s.run_until_idle(), Stop::Parked);
  EXPECT_EQ(s.board().parked_in(), "IntDefaultHandler");
  EXPECT_EQ(s.board().events().back().kind, Event::Kind::Halt);
}

TEST_F(SimBoard, PutThatCanNeverSucceedRunsToTheTimeLimitNotToIdle) {
  start(10);
  EXPECT_EQ(s.run_until_idle(seconds(2)), Stop::Time);
  EXPECT_EQ(s.now(), seconds(2));
}

TEST(SimSession, EverySessionStartsFromTheResetState) {
  {
    Session first("probe");
    first.global<int>("probe_entries") = 7;
    first.global<int>("probe_program") = 1;
    first.run_until_idle();
  }
  Session second("probe");
  EXPECT_EQ(second.flag("probe_entries"), 0);
  EXPECT_EQ(second.flag("probe_accepted"), 0);
  EXPECT_EQ(second.output(Link::Operator), "");
  EXPECT_EQ(second.now(), 0u);
}

// A loaded image put back to reset: zeroed and initialised data alike, with
// no trace of the session before.
TEST(SimSession, RestoredImageStartsFromTheResetState) {
  Image image("quellor");
  std::string fresh;
  for (int round = 0; round < 2; ++round) {
    Session s(image);
    EXPECT_EQ(s.flag("ready"), 0) << round;
    EXPECT_EQ(s.flag("x"), 17) << round;
    EXPECT_EQ(s.bytes("test", 20), std::string(20, '\0')) << round;
    s.run_until_idle();
    s.send(Link::Operator, "k");
    s.run_until_idle();
    s.send(Link::Operator, "123456789\r");
    s.run_until_idle();
    if (round == 0) fresh = s.output(Link::Operator);
    EXPECT_EQ(s.output(Link::Operator), fresh) << round;
    s.global<int>("x") = 5;
  }
}

}  // namespace
