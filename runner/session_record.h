// A session on the simulated board as a person reads it, in board time:
// each link's bytes both ways in text runs, the LED's flashes, the
// firmware's delays (its pauses) and the exception handlers' entries. What
// --transcript and --timeline show (runner/transcript.h, runner/timeline.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simboard/simulated_board.h"

namespace runner {

// Bytes on a link one way that follow each other by less than this, from
// one's stop bit to the next's start bit, are one run: the firmware's paced
// bytes (1 ms apart, a flash each) go together, its pauses (1 s and more)
// part them.
inline constexpr sim::Cycles kRunGap = sim::milliseconds(10);

struct TextRun {
  sim::Link link;
  sim::Direction direction;  // FromBoard: the board's tx
  sim::Cycles start;         // the first byte's start bit
  sim::Cycles end;           // the end of the last byte's stop bit
  std::string bytes;
};

// A stretch of board time; `depth` counts the stretches of its kind it lies
// within (a delay in a handler that interrupted a delay is 1 deep).
struct Span {
  sim::Cycles start, end;
  int depth = 0;
};

struct HandlerEntry {
  sim::Cycles at;
  uint32_t exception;  // its number
};

struct SessionRecord {
  sim::Cycles end = 0;        // the board time the session reached
  std::vector<TextRun> runs;  // by start, then link and direction
  std::vector<Span> flashes;  // the LED lit
  std::vector<Span> delays;   // by start
  std::vector<HandlerEntry> entries;
};

// What the board did up to its present board time; a flash or a delay still
// going ends there, and a byte still on its way to the board is left out.
SessionRecord record_of(const sim::Board& board);

// A direction's word as the log has it: "tx" from the board, "rx" to it.
const char* direction_word(sim::Direction direction);
// An exception's handler by its number: "UART0", "UART1", else
// "exception N".
std::string handler_name(uint32_t exception);
// Board time as seconds with its microseconds: "1.020259".
std::string seconds_text(sim::Cycles at);

}  // namespace runner
