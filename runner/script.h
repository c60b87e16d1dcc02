// Scripts for the simulator: what the terminal and the sensor circuit send,
// and how board time passes between.
//
//   # a comment
//   send "TEXT"      the terminal sends TEXT on the operator link
//   sensor "TEXT"    the sensor circuit sends TEXT on the sensor link
//   wait SECONDS     let that much board time pass (decimal)
//   idle             run until the firmware waits for input and nothing is in flight
//
// TEXT takes the escapes \r \n \t \0 \\ \" and \xHH. A step may end in a
// comment: a # after a blank, outside the quotes.
#pragma once

#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

struct Action {
  enum class Kind { Send, Sensor, Wait, Idle };
  Kind kind;
  std::string bytes;   // Send, Sensor
  double seconds = 0;  // Wait
  int line = 0;
};

struct ScriptError : std::runtime_error {
  ScriptError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line(line) {}
  int line;
};

// A decimal number, digits with an optional fraction ("10", "0.5", ".5",
// "2."): no sign, exponent, hexadecimal or infinity; nullopt otherwise.
std::optional<double> decimal(const std::string& text);

// Throws ScriptError naming the first bad line; an unknown command that is
// one or two edits from a known one is named with it ("did you mean idle?").
std::vector<Action> parse_script(std::istream& in);

// `bytes` written in TEXT's notation, without the quotes: printable ASCII as
// it is, the escapes above for the rest (\xHH, upper case, where there is no
// shorter one), so that a send of it gives the same bytes back.
std::string escaped(std::string_view bytes);

// The same as lines for a person to read, each at most `width` columns: a
// line ends after each \n, and before a byte's text that would pass the
// width (an escape is never cut). No line for no bytes.
std::vector<std::string> escaped_lines(std::string_view bytes, size_t width);

}  // namespace runner
