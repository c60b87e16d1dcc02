// Seed inputs: the edge cases of each image's tests in the fuzz input's
// encoding, and the inputs of earlier findings.
#include "fuzzharness/fuzz_session.h"

namespace fuzz {

namespace {

// The bridge application in either edition.
std::vector<std::string> bridge_seeds() {
  std::vector<std::string> out;
  auto answered = [] { return Input().idle_then("k"); };
  out.push_back(Input().after(0, "k").bytes());  // a key inside the greeting
  out.push_back(answered().bytes());
  for (const char* line :
       {"1\r", "2\r", "3\r", "R\r", "C\r", "E\r", "S\r", "Q\r", "0\r", "L\r", "s\r", "\r", "\n",
        " \r", "\r\n", "r\r", "12345678901234567890", "1234567890123456789\r", "\x01\x7f\xff\r"}) {
    out.push_back(answered().idle_then(line).bytes());
  }
  for (const char* reading :
       {"7.5\r", "7.49\r", "8.12\r", "12.3456789\r", "7.5abc\r", "\r", "abc\r", "-8\r",
        "2147483520\r", "2147483648\r", "1e40\r", "inf\r", "nan\r", "1234567890123456789012345"}) {
    out.push_back(answered().idle_then("E\r").idle_then("8").idle_then(reading).bytes());
  }
  // Two readings in a row, and a sensor-link byte during the reading phase.
  out.push_back(answered()
                    .idle_then("E\r")
                    .idle_then("8")
                    .idle_then(".12\r")
                    .idle_then("7")
                    .idle_then(".5\r")
                    .bytes());
  out.push_back(answered()
                    .idle_then("E\r")
                    .idle_then("8")
                    .idle_then(".12\r")
                    .after(kUntilIdle, "ok\r", true)
                    .idle_then("7.02\r")
                    .bytes());
  // Found by the fuzzer: a command, its reading and the reply typed during
  // the converting greeting's closing pause, then a key. The greeting's end
  // put the prompt back while readings were already on, and the reading path
  // left the operator link's interrupt asserted: an endless interrupt storm.
  out.push_back(Input().after(20, "E\r8.12\r").idle_then("k").idle_then("7.5\r").bytes());
  // Lines sent at once after a command line: longer than the receive FIFO's
  // trigger level, with and without a carriage return, three lines in one
  // write, and a burst of 30.
  for (const char* at_once :
       {"S2345678901234567890", "S234567890123456789012345\r", "S234567890123456\r", "Q\rS\r1\r",
        "S23456789012345678901234567890"}) {
    out.push_back(answered().idle_then("Q\r").idle_then(at_once).bytes());
  }
  // A burst into a busy firmware.
  out.push_back(answered().after(0, "1\r2\r3\rR\rC\rE\r").bytes());
  return out;
}

std::vector<std::string> console_seeds() {
  std::vector<std::string> out;
  out.push_back(Input().after(0, "k").bytes());
  out.push_back(Input().idle_then("y").bytes());
  out.push_back(Input().idle_then("k").idle_then("a").idle_then("b").bytes());
  out.push_back(Input().idle_then("k").after(40, "abcdefghijklmnopqrstuvwxyz").bytes());
  return out;
}

}  // namespace

std::vector<std::string> seeds(const std::string& name) {
  return name == "tarnwick" ? console_seeds() : bridge_seeds();
}

}  // namespace fuzz
