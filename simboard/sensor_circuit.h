// A simulated pH sensor circuit on the far end of the sensor link.
//
// It takes command lines ended by a carriage return (line feeds and NUL bytes
// are ignored, letters in either case) and answers each after a short
// processing time, as such a circuit does:
//
//   R          a reading, "7.02\r": the set value with a little noise
//   C          "*OK\r", then a reading every second until E
//   E          "*OK\r"; ends continuous readings
//   F S T      calibration at pH 4, 7 or 10: "*OK\r"
//   X          reset: "*OK\r"; ends continuous readings
//   L0 L1      its LED off or on: "*OK\r"
//   I          "?I,pH,1.0\r"
//   anything else, including an empty line: "*ER\r"
//
// The noise comes from a fixed seed, so a run is repeatable.
#pragma once

#include <cstdint>
#include <string>

#include "simboard/simulated_board.h"

namespace sim {

class SensorCircuit : public FarEnd {
 public:
  static constexpr Cycles kReadingTime = 900 * Cycles{kClockHz / 1000};  // a reading takes 900 ms
  static constexpr Cycles kCommandTime = 300 * Cycles{kClockHz / 1000};  // other commands, 300 ms
  static constexpr Cycles kContinuousPeriod = kClockHz;                  // one reading a second

  explicit SensorCircuit(double ph = 7.0) : ph_(ph) {}

  // The answer to one command line (without its carriage return), and
  // whether it starts (true) or ends (false) continuous readings.
  struct Answer {
    std::string text;
    Cycles after;
    enum class Continuous { Unchanged, Start, Stop } continuous = Continuous::Unchanged;
  };
  Answer answer(const std::string& line);
  // One reading line: the set value plus noise within +-0.03, two decimals,
  // kept within 0 to 14.
  std::string reading();

  void hear(Board& board, uint8_t byte) override;
  Cycles next_event() const override { return next_reading_; }
  void run(Board& board) override;

  bool continuous() const { return next_reading_ != kNever; }

 private:
  double ph_;
  uint32_t noise_state_ = 0x2545F491;
  std::string line_;
  Cycles next_reading_ = kNever;
};

}  // namespace sim
