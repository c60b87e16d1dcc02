// The simulated pH sensor circuit: its answers, its continuous readings in
// board time, and what it makes of the converting edition's reading request.
#include "simboard/sensor_circuit.h"

#include <gtest/gtest.h>

#include "simboard/session.h"

namespace {

using sim::Cycles;
using sim::Direction;
using sim::Link;
using sim::SensorCircuit;

std::string bytes_of(const std::vector<sim::Frame>& frames) {
  std::string text;
  for (const sim::Frame& f : frames) text += static_cast<char>(f.byte);
  return text;
}

TEST(SensorCircuit, AnswersEachCommand) {
  struct Case {
    const char* line;
    const char* text;  // nullptr: a reading
    Cycles after;
  };
  const Cycles command = SensorCircuit::kCommandTime;
  const Case cases[] = {
      {"R", nullptr, SensorCircuit::kReadingTime},
      {"r", nullptr, SensorCircuit::kReadingTime},
      {"C", "*OK\r", command},
      {"E", "*OK\r", command},
      {"f", "*OK\r", command},
      {"s", "*OK\r", command},
      {"t", "*OK\r", command},
      {"X", "*OK\r", command},
      {"L0", "*OK\r", command},
      {"L1", "*OK\r", command},
      {"I", "?I,pH,1.0\r", command},
      {"", "*ER\r", command},
      {"1R", "*ER\r", command},
      {"L2", "*ER\r", command},
      {"RR", "*ER\r", command},
  };
  for (const Case& c : cases) {
    SensorCircuit circuit(7.0);
    const SensorCircuit::Answer a = circuit.answer(c.line);
    EXPECT_EQ(a.after, c.after) << c.line;
    if (c.text != nullptr) {
      EXPECT_EQ(a.text, c.text) << c.line;
    } else {
      EXPECT_EQ(a.text.size(), 5u) << c.line;
      EXPECT_EQ(a.text.back(), '\r') << c.line;
    }
  }
}

TEST(SensorCircuit, ReadingsStayNearTheSetValueWithinTheScale) {
  for (double ph : {0.0, 4.0, 7.0, 14.0}) {
    SensorCircuit circuit(ph);
    SensorCircuit again(ph);
    for (int i = 0; i < 200; ++i) {
      const std::string reading = circuit.reading();
      ASSERT_EQ(reading, again.reading());
      ASSERT_EQ(reading.back(), '\r');
      const double value = std::stod(reading);
      EXPECT_NEAR(value, ph, 0.0301) << reading;
      EXPECT_GE(value, 0.0);
      EXPECT_LE(value, 14.0);
    }
  }
}

// A board with the circuit on its sensor link, past the converting edition's
// greeting.
class CircuitOnBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    session.board().attach(Link::Sensor, &circuit);
    ASSERT_EQ(session.run_until_idle(), sim::Stop::Idle);
  }
  void TearDown() override { session.board().attach(Link::Sensor, nullptr); }

  sim::Session session{"quellor"};
  SensorCircuit circuit{7.0};
};

TEST_F(CircuitOnBoard, ContinuousReadingsComeEverySecondUntilLeft) {
  const Cycles start = session.now();
  for (char c : std::string("\nc\r\n")) circuit.hear(session.board(), static_cast<uint8_t>(c));
  EXPECT_TRUE(circuit.continuous());
  // Its timed readings do not keep the board from being idle.
  EXPECT_EQ(session.run_until_idle(), sim::Stop::Idle);
  session.run_for(sim::seconds(3.5) - (session.now() - start));
  const std::vector<sim::Frame>& in = session.board().frames(Link::Sensor, Direction::ToBoard);
  ASSERT_EQ(bytes_of(in).substr(0, 4), "*OK\r");
  ASSERT_EQ(in.size(), 4u + 3 * 5);
  for (int k = 0; k < 3; ++k) {
    const Cycles due =
        start + SensorCircuit::kCommandTime + (k + 1) * SensorCircuit::kContinuousPeriod;
    EXPECT_GE(in[4 + 5 * k].start, due) << k;
    EXPECT_LT(in[4 + 5 * k].start, due + sim::milliseconds(2)) << k;
  }
  for (char c : std::string("e\r")) circuit.hear(session.board(), static_cast<uint8_t>(c));
  EXPECT_FALSE(circuit.continuous());
  session.run_for(sim::seconds(3));
  EXPECT_EQ(bytes_of(in).substr(19), "*OK\r");
}

// The converting edition's request, "1" and then "R\r\n" with NULs, reaches
// the circuit as the line "1R", which it refuses.
TEST_F(CircuitOnBoard, HearsTheConvertingEditionsRequestAsOneLine) {
  session.send(Link::Operator, "k");
  session.run_until_idle();
  session.send(Link::Operator, "E\r");
  session.run_until_idle();
  session.send(Link::Operator, "8");
  session.run_for(sim::seconds(5));
  const std::vector<sim::Frame>& out = session.board().frames(Link::Sensor, Direction::FromBoard);
  ASSERT_EQ(bytes_of(out), std::string("1R\r\n", 4) + std::string(17, '\0'));
  const std::vector<sim::Frame>& in = session.board().frames(Link::Sensor, Direction::ToBoard);
  ASSERT_EQ(bytes_of(in), "*ER\r");
  const sim::Frame& cr = out[2];
  const Cycles cr_end = cr.start + (10 * cr.bit_quarters + 2) / 4;
  EXPECT_GE(in[0].start, cr_end + SensorCircuit::kCommandTime);
  EXPECT_LT(in[0].start, cr_end + SensorCircuit::kCommandTime + sim::milliseconds(1));
}

}  // namespace
