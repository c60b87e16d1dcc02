// The cross-check's inputs: fuzz inputs as script steps, random sessions,
// scripts and time shifts.
#include "crosscheck/crosscheck_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace crosscheck {

namespace {

using Kind = runner::Action::Kind;

// The top bit of a control byte picks the link and the low seven bits are the gap, so 0x81 is the
// sensor link after a gap of 1.
constexpr uint8_t kSensorBit = 0x80;  // as in fuzzharness/fuzz_session.h
// The highest gap value is taken for this mark, which leaves 126 as the longest timed gap: 126 *
// 126 * 0.00025 = 3.969 s.
constexpr uint8_t kUntilIdle = 0x7F;

runner::Action wait_for(double seconds) { return {Kind::Wait, {}, seconds, 0}; }
runner::Action idle() { return {Kind::Idle, {}, 0, 0}; }
runner::Action send_on(bool sensor, std::string bytes) {
  return {sensor ? Kind::Sensor : Kind::Send, std::move(bytes), 0, 0};
}

std::string quoted(const std::string& bytes) { return "\"" + runner::escaped(bytes) + "\""; }

}  // namespace

Input from_fuzz(const std::string& bytes) {
  Input input;
  // Takes two bytes at a time. The i + 1 bound drops an odd byte at the end, and input of zero or
  // one byte gives no steps.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto control = static_cast<uint8_t>(bytes[i]);
    const uint8_t gap = control & 0x7F;
    const bool sensor = (control & kSensorBit) != 0;
    if (gap == kUntilIdle) {
      input.push_back(idle());
    } else if (gap != 0) {
      // The uint8_t operands are promoted to int before they are multiplied, so the square does
      // not wrap at 256. A gap of 20 waits 400 * 0.00025 = 0.1 s.
      input.push_back(wait_for(gap * gap * 0.00025));
    }
    const Kind kind = sensor ? Kind::Sensor : Kind::Send;
    // A wait or idle pushed just above is now the last step and keeps this byte from joining the
    // earlier ones, so bytes merge only across a gap of 0. The bytes 00 'A' 00 'B' 81 'C' become
    // send "AB", wait 0.00025, sensor "C".
    if (!input.empty() && input.back().kind == kind) {
      input.back().bytes += bytes[i + 1];
    } else {
      input.push_back(send_on(sensor, std::string(1, bytes[i + 1])));
    }
  }
  return input;
}

std::string to_script(const Input& input, const std::string& header) {
  // The header is copied as it is, so it has to bring its own comment marks and end in a newline;
  // otherwise the first step would run on from its last line.
  std::string text = header;
  for (const runner::Action& a : input) {
    switch (a.kind) {
      case Kind::Send:
        text += "send " + quoted(a.bytes) + "\n";
        break;
      case Kind::Sensor:
        text += "sensor " + quoted(a.bytes) + "\n";
        break;
      case Kind::Wait: {
        char line[48];
        // Nine decimals write the wait to the nanosecond, so a random wait is rounded here, while
        // the quarter-millisecond multiples from fuzz inputs keep their value. The buffer has room
        // for 31 digits before the point.
        std::snprintf(line, sizeof line, "wait %.9f\n", a.seconds);
        text += line;
        break;
      }
      case Kind::Idle:
        text += "idle\n";
        break;
    }
  }
  return text;
}

double waited_seconds(const Input& input) {
  double total = 0;
  for (const runner::Action& a : input) {
    // Idle steps have no length of their own and add nothing, so the total leaves out the board
    // time that passes in them.
    if (a.kind == Kind::Wait) total += a.seconds;
  }
  return total;
}

// --- Random sessions -----------------------------------------------------------------

struct Generator::Builder {
  // The choices of a session come from this one engine in turn. Adding, removing or moving a draw
  // changes what follows it, and so the input that a given seed and index stand for.
  std::mt19937_64 rng;
  Input input;

  // Gives 0 to n - 1. n must be positive: zero would divide by zero, and a negative n would turn
  // into a huge unsigned divisor.
  int below(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  // below(100) gives 0 to 99, so chance(30) holds for the 30 values 0 to 29, chance(0) for none
  // and chance(100) for all.
  bool chance(int percent) { return below(100) < percent; }
  double seconds_up_to(double s) { return std::uniform_real_distribution<double>(0, s)(rng); }
  char any_byte() { return static_cast<char>(below(256)); }
  // The set is read as a C string: it must not be empty and cannot hold a zero byte. A character
  // listed twice would be picked twice as often.
  char one_of(const char* set) {
    const std::string s(set);
    return s[static_cast<size_t>(below(static_cast<int>(s.size())))];
  }

  void wait(double s) {
    // A draw of exactly zero adds no step.
    if (s > 0) input.push_back(wait_for(s));
  }
  // The prompt's answer: at reset, within `greeting` seconds of it, or once
  // the firmware waits for input.
  void answer(char key, double greeting) {
    // Of the 100 values, 0 to 9 send the key at once, 10 to 24 send it after a timed wait, and 25
    // to 99 send it after an idle.
    const int opening = below(100);
    if (opening >= 10 && opening < 25) {
      wait(seconds_up_to(greeting));
    } else if (opening >= 25) {
      input.push_back(idle());
    }
    // Built with a length, so that key 0 is a string of one zero byte; from a C string it would be
    // empty and send() would drop it.
    send(std::string(1, key));
  }
  void send(const std::string& bytes, bool sensor = false) {
    // Successive sends stay separate steps here, unlike in from_fuzz, which joins them.
    if (!bytes.empty()) input.push_back(send_on(sensor, bytes));
  }
  // Before a step: until the firmware waits for input, or a random stretch
  // of board time (often one that ends inside a pause).
  void pace() {
    if (chance(55)) {
      input.push_back(idle());
    } else {
      // The 45 percent that do not idle split evenly between waits below 50 ms and waits below 4.5
      // s.
      wait(seconds_up_to(chance(50) ? 0.05 : 4.5));
    }
  }
  // A line typed key by key, or sent at once.
  void line(const std::string& text) {
    if (chance(50)) {
      pace();
      send(text);
      return;
    }
    for (size_t i = 0; i < text.size(); ++i) {
      // The first key is paced like a whole step. Later keys are paced in 30 percent of cases and
      // otherwise follow within 2 ms or 200 ms, so one line can mix fast typing with long pauses.
      if (i == 0 || chance(30)) {
        pace();
      } else {
        wait(seconds_up_to(chance(50) ? 0.002 : 0.2));
      }
      send(text.substr(i, 1));
    }
  }
  std::string bytes(int n) {
    std::string s;
    // A tenth of the bytes are carriage returns; the rest split evenly, 45 percent from the listed
    // characters and 45 percent from all 256 values. The returns cut the noise into lines.
    for (int i = 0; i < n; ++i)
      s += chance(10) ? '\r' : chance(50) ? one_of("0123456789.ESC") : any_byte();
    return s;
  }
  // A reading's reply, without its carriage return.
  std::string reading() {
    std::string s;
    // Eight equally likely draws. 5 has no case of its own and lands in the default, the ordinary
    // reading.
    switch (below(8)) {
      case 0:  // many digits
        s = std::to_string(below(15)) + ".";
        // Counting down to and including 0 gives 1 to 18 digits after the point.
        for (int i = below(18); i >= 0; --i) s += static_cast<char>('0' + below(10));
        break;
      case 1: {  // a tie at the fourth decimal, or at the 7.5 threshold
        static const char* const kTies[] = {"7.5",        "7.49995",     "7.50005", "7.4999999",
                                            "7.50000001", "9.99995",     "8.12345", "10.00005",
                                            "12.34565",   "7.49999995",  "0.00005", "13.99995",
                                            "7.500050",   "8.0000499999"};
        s = kTies[below(static_cast<int>(std::size(kTies)))];
        break;
      }
      case 2:  // a random tie: four decimals and a five
        // The whole part runs from 7 to 13, giving for example 9.12345. The zeros that may follow
        // lengthen the text without moving the value off the tie.
        s = std::to_string(7 + below(7)) + ".";
        for (int i = 0; i < 4; ++i) s += static_cast<char>('0' + below(10));
        s += "5";
        if (chance(30)) s += std::string(static_cast<size_t>(below(6)), '0');
        break;
      case 3: {  // other notations and out-of-range values
        static const char* const kOdd[] = {"-8",    "1e40",       "inf",        "nan",  "75e-1",
                                           "7.5e0", "2147483520", "2147483648", "+9.1", " 8.2",
                                           "0x8",   "abc",        "",           "7,5"};
        s = kOdd[below(static_cast<int>(std::size(kOdd)))];
        break;
      }
      case 4:  // longer than the line
        for (int i = 20 + below(10); i > 0; --i) s += static_cast<char>('0' + below(10));
        break;
      case 6: {  // hexadecimal: digits, a fraction, a binary exponent, a prefix misplaced
        static const char* const kPrefixes[] = {"0x", "0X", "-0x", "00x", " 0x", "+0X"};
        s = kPrefixes[below(static_cast<int>(std::size(kPrefixes)))];
        const std::string digits = "0123456789abcdefABCDEF";
        // One to six digits; 22 is the length of the digit string and must change with it. The
        // fraction below takes zero to seven, so it can be a bare point.
        for (int i = below(6); i >= 0; --i) s += digits[static_cast<size_t>(below(22))];
        if (chance(60)) {
          s += ".";
          for (int i = below(8); i > 0; --i) s += digits[static_cast<size_t>(below(22))];
        }
        // The exponent runs from -4 to 7, as below(12) gives 0 to 11.
        if (chance(50)) s += (chance(50) ? "p" : "P") + std::to_string(below(12) - 4);
        break;
      }
      case 7: {  // the grammar's corners and the edges of the threshold and of ftoa
        static const char* const kEdges[] = {"7.49999976158142046",
                                             "7.4999997615814209",
                                             "7.49999976158142089843750",
                                             "7.4999995231628418",
                                             "7.500000476837158",
                                             "INF",
                                             "-Infinity",
                                             "nan(ab_1)",
                                             "NaNx",
                                             "0x",
                                             "0x.8p4",
                                             "0x1.Ep1",
                                             "1e",
                                             "1e+",
                                             ".5e1",
                                             "2147483583",
                                             "2147483584",
                                             "2147483647.9",
                                             "9.99999",
                                             "8.1e-1x",
                                             "\t\n8.12",
                                             "00000000000000000075",
                                             "7.5000000000000000001",
                                             "1e-400"};
        s = kEdges[below(static_cast<int>(std::size(kEdges)))];
        break;
      }
      default:  // an ordinary reading
        // Values from 0.10 to 14.99. Starting the decimals at 10 keeps them at two digits without
        // padding, so a value such as 7.05 does not come up here.
        s = std::to_string(below(15)) + "." + std::to_string(10 + below(90));
        break;
    }
    return s;
  }
  std::string command(char key) {
    std::string s(1, key);
    // In 70 percent of cases the key stands alone. The rest draw zero to three further bytes, so
    // an extra byte appears in 22.5 percent of commands.
    for (int i = chance(70) ? 0 : below(4); i > 0; --i)
      s += chance(50) ? any_byte() : one_of("123RCESQ0L");
    return s + "\r";
  }
};

// Other image names are accepted too: they get bridge sessions with the shorter reading waits.
Generator::Generator(const std::string& image, uint64_t seed)
    : console_(image == "tarnwick"), converting_(image == "quellor"), seed_(seed) {}

Input Generator::make(uint64_t index) const {
  // splitmix64 of (seed, index): neighbouring indices get unrelated streams.
  uint64_t z = seed_ * 0x9E3779B97F4A7C15ull + index + 1;
  // The unsigned products are meant to wrap. The 1 added to the index keeps seed 0 with index 0
  // from starting at zero, a value these steps would leave at zero.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The engine and the steps live in this local builder and the generator itself is not changed,
  // so inputs can be made in any order or singly.
  Builder b{std::mt19937_64(z ^ (z >> 31)), {}};
  if (console_) {
    console_session(b, index);
  } else {
    bridge_session(b, index);
  }
  return b.input;
}

void Generator::bridge_session(Builder& b, uint64_t index) const {
  const char key = static_cast<char>(index % 256);
  b.answer(key, 1.8);
  // Every second round of 256 inputs, the key is also a command line.
  if ((index / 256) % 2 == 1) b.line(b.command(key));
  for (int steps = 1 + b.below(5); steps > 0; --steps) {
    switch (b.below(8)) {
      case 0:
      case 1:
        b.line(b.command(b.chance(70) ? b.one_of("123RCESQ0Ls\r") : b.any_byte()));
        break;
      case 2:
      case 3:  // a reading: its start key, then the reply
        b.line("E\r");
        b.pace();
        b.send(std::string(1, b.chance(70) ? b.one_of("8 7kx\r") : b.any_byte()));
        if (b.chance(50)) {
          b.input.push_back(idle());
        } else {
          // A converting image gets waits of up to 5 s instead of 2 s before the reply is typed.
          b.wait(b.seconds_up_to(converting_ ? 5.0 : 2.0));
        }
        // One reply in ten lacks its carriage return, so the bytes of the next step carry on the
        // same line.
        b.line(b.reading() + (b.chance(90) ? "\r" : ""));
        break;
      case 4:  // the sensor link
        b.pace();
        b.send(
            b.chance(50) ? std::string(b.chance(50) ? "*OK\r" : "7.02\r") : b.bytes(1 + b.below(8)),
            true);
        break;
      case 5:  // a burst beyond the receive FIFO
        b.pace();
        // 17 to 48 bytes, at least one more than the 16 the FIFO holds; one burst in five goes to
        // the sensor link.
        b.send(b.bytes(17 + b.below(32)), b.chance(20));
        break;
      case 6:
        b.pace();
        b.send(std::string(1, b.any_byte()));
        break;
      default:
        b.wait(b.seconds_up_to(4.0));
        break;
    }
  }
}

void Generator::console_session(Builder& b, uint64_t index) const {
  const char key = static_cast<char>(index % 256);
  b.answer(key, 0.05);
  // Zero to four steps, so a fifth of the console sessions are just the answer to the prompt.
  for (int steps = b.below(5); steps > 0; --steps) {
    switch (b.below(6)) {
      case 0:
      case 1:
        b.pace();
        b.send(std::string(1, b.any_byte()));
        break;
      case 2:
        b.line(b.command(b.any_byte()));
        break;
      case 3:
        b.pace();
        b.send(b.bytes(17 + b.below(32)));
        break;
      case 4:
        // Four times in five this step adds nothing, which leaves sensor bytes to about one
        // console step in thirty.
        if (b.chance(20)) {
          b.pace();
          b.send(b.bytes(1 + b.below(4)), true);
        }
        break;
      default:
        b.wait(b.seconds_up_to(4.0));
        break;
    }
  }
}

}  // namespace crosscheck
