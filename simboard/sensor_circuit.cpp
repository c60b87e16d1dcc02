// The simulated pH sensor circuit's command interpreter.
#include "simboard/sensor_circuit.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace sim {

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string SensorCircuit::reading() {
  // xorshift32: small, and the same sequence on every run.
  noise_state_ ^= noise_state_ << 13;
  noise_state_ ^= noise_state_ >> 17;
  noise_state_ ^= noise_state_ << 5;
  const double noise = (static_cast<double>(noise_state_ % 61) - 30.0) / 1000.0;
  const double value = std::clamp(ph_ + noise, 0.0, 14.0);
  char text[16];
  std::snprintf(text, sizeof text, "%.2f\r", value);
  return text;
}

SensorCircuit::Answer SensorCircuit::answer(const std::string& line) {
  using Continuous = Answer::Continuous;
  const std::string command = upper(line);
  if (command == "R") return {reading(), kReadingTime};
  if (command == "C") return {"*OK\r", kCommandTime, Continuous::Start};
  if (command == "E" || command == "X") return {"*OK\r", kCommandTime, Continuous::Stop};
  if (command == "F" || command == "S" || command == "T" || command == "L0" || command == "L1")
    return {"*OK\r", kCommandTime};
  if (command == "I") return {"?I,pH,1.0\r", kCommandTime};
  return {"*ER\r", kCommandTime};
}

void SensorCircuit::hear(Board& board, uint8_t byte) {
  if (byte == '\n' || byte == '\0') return;
  if (byte != '\r') {
    if (line_.size() < 32) line_ += static_cast<char>(byte);
    return;
  }
  const Answer a = answer(line_);
  line_.clear();
  board.send_at(Link::Sensor, board.now() + a.after, a.text);
  if (a.continuous == Answer::Continuous::Start)
    next_reading_ = board.now() + a.after + kContinuousPeriod;
  if (a.continuous == Answer::Continuous::Stop) next_reading_ = kNever;
}

void SensorCircuit::run(Board& board) {
  board.send(Link::Sensor, reading());
  next_reading_ += kContinuousPeriod;
}

}  // namespace sim
