// --transcript: a session's traffic for a person to read, a text run a line
// (runner/session_record.h) in board-time order:
//
//   # quellor, first-reading.txt: 8.064530 s of board time
//      time (s)  link      way  bytes, in a script's TEXT notation
//      0.000000  operator  tx   "\x1B[1;1HCalibrate? \0\0\0"
//      1.020259  operator  rx   "k"
//
// A run too long for its line goes on in lines of its own below it, each
// quoted, and a run ends its line after each \n: no line is wider than
// kTerminalColumns.
#pragma once

#include <string>

#include "runner/session_record.h"

namespace runner {

std::string transcript(const SessionRecord& record, const std::string& title);

}  // namespace runner
