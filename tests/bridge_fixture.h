// What the bridge application's tests share: both editions, the bytes each
// edition answers with, and a session driven by the operator's keystrokes.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "simboard/session.h"

namespace bridge_test {

using sim::Cycles;
using sim::Link;
using sim::Session;
using sim::Stop;

inline constexpr Cycles kMs = 3 * (Cycles{sim::kClockHz} / 3000);   // SysCtlDelay(clock / 3000)
inline constexpr Cycles kSecond = 3 * (Cycles{sim::kClockHz} / 3);  // SysCtlDelay(clock / 3)
inline constexpr Cycles kThreeSeconds = 3 * Cycles{sim::kClockHz};  // SysCtlDelay(clock)

inline std::string nul(size_t n) { return std::string(n, '\0'); }
inline std::string padded(const std::string& text, size_t size = 20) {
  return text + nul(size - text.size());
}

struct Edition {
  const char* image;
  bool converting;
  Cycles quiet;  // the receive time-out: 32 bit periods at the operator link's rate
};
inline constexpr Edition kConverting{"quellor", true, Cycles{8} * (26 * 64 + 3)};
inline constexpr Edition kPassThrough{"bridge_image", false, Cycles{8} * (8 * 64 + 44)};
inline const std::vector<Edition> kEditions = {kConverting, kPassThrough};

inline void PrintTo(const Edition& e, std::ostream* os) { *os << e.image; }

inline std::string edition_name(const Edition& e) {
  return e.converting ? "Converting" : "PassThrough";
}

// The pass-through edition's screen once a banner has been built.
inline std::string screen() {
  return std::string("\x1b[2J\x1b[1;1H") + nul(7) + "ready: " + nul(6);
}

// The reply that follows every command line.
inline std::string reply(const Edition& e) { return e.converting ? nul(20) : screen(); }

struct Command {
  char key;
  const char* name;
  std::string converting, pass_through;
};

inline const std::vector<Command> kCommands = {
    {'1', "Set4", "\nf\r\n", "f\r"},     {'2', "Set7", "\ns\r\n", "s\r"},
    {'3', "Set10", "\nt\r\n", "t\r"},    {'R', "Reset", "\nX\r\n", "X\r"},
    {'C', "ReadCont", "\nc\r\n", "c\r"}, {'E', "ContEsc", "e\r\n", "e\r"},
    {'S', "ReadOne", "R\r\n", "R\r"},    {'Q', "Info", "I\r\n", "I\r"},
    {'0', "LedOff", "L0\r\n", "L0\r"},   {'L', "LedOn", "L1\r\n", "L1\r"},
};

inline const std::string kError = padded("\x1b[Eerror");

// The 20 bytes the menu shows for a key.
inline std::string menu_block(const Edition& e, char key) {
  for (const Command& c : kCommands)
    if (c.key == key) return padded(e.converting ? c.converting : c.pass_through);
  return kError;
}

// All that a finished command line draws: its echo, the menu's block, the key
// once more and the reply.
inline std::string answer(const Edition& e, const std::string& line) {
  return line + menu_block(e, line[0]) + line[0] + reply(e);
}

struct Flash {
  Cycles on, off;
};

inline std::vector<Flash> flashes(const Session& s) {
  std::vector<Flash> out;
  for (const sim::Event& ev : s.board().events()) {
    if (ev.kind == sim::Event::Kind::LedOn) out.push_back({ev.at, 0});
    if (ev.kind == sim::Event::Kind::LedOff && !out.empty()) out.back().off = ev.at;
  }
  return out;
}

// The last element; throws, and so fails the test, when there is none.
template <typename T>
const T& last(const std::vector<T>& v) {
  return v.at(v.size() - 1);
}

// When the handler was entered for the receive time-out of the last byte
// that arrived on the operator link.
inline Cycles entry_after_last_byte(const Session& s, const Edition& e) {
  return last(s.board().received(Link::Operator)).at + e.quiet + sim::Nvic::kEntryCycles;
}

// Flashes back to back (each lit as the one before goes dark) form one block.
struct Block {
  int flashes;
  Cycles first_on, last_off;
};

inline std::vector<Block> blocks(const Session& s) {
  std::vector<Block> out;
  for (const Flash& f : flashes(s)) {
    if (!out.empty() && out.back().last_off == f.on) {
      ++out.back().flashes;
      out.back().last_off = f.off;
    } else {
      out.push_back({1, f.on, f.off});
    }
  }
  return out;
}

// Runs until the firmware waits for input, for at most a minute of board
// time: no step of a session takes longer.
inline Stop settle(Session& s) { return s.run_until_idle(s.now() + sim::seconds(60)); }

// What the firmware put on both links during one step.
struct Sent {
  std::string operator_link, sensor_link;
};

// A session of one edition, past its greeting.
class Bridge {
 public:
  explicit Bridge(const Edition& e) : edition(e), s(e.image) { EXPECT_EQ(settle(s), Stop::Idle); }

  // The far end sends bytes; runs until the firmware waits for more.
  Sent type(const std::string& bytes, Link link = Link::Operator) {
    const size_t op = s.output(Link::Operator).size();
    const size_t se = s.output(Link::Sensor).size();
    s.send(link, bytes);
    EXPECT_EQ(settle(s), Stop::Idle);
    return {s.output(Link::Operator).substr(op), s.output(Link::Sensor).substr(se)};
  }

  void answer_prompt() { ASSERT_EQ(type("k").operator_link, "y"); }

  // Answers the prompt and sends "E": the next byte starts a reading.
  void make_reading_due() {
    answer_prompt();
    ASSERT_EQ(type("E\r").operator_link, answer(edition, "E\r"));
    ASSERT_EQ(s.flag("pH_READY"), 1);
  }

  // Runs until the activity LED has lit `n` more times than at `mark`, in
  // steps shorter than a flash, for at most 5 s of board time.
  void run_until_flashes(int mark, int n) {
    const Cycles deadline = s.now() + sim::seconds(5);
    while (s.flashes() < mark + n && s.now() < deadline) s.run_for(sim::microseconds(250));
    ASSERT_GE(s.flashes(), mark + n);
  }

  const Edition edition;
  Session s;
};

}  // namespace bridge_test
