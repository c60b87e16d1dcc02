// The UART line's rules (simboard/uart_line_rules.h) on the simulated board's
// UART (simboard/uart_model.h), from one table. Each case sets the line up,
// then the far end sends and the firmware reads, clears and puts at given
// cycles; every frame's end, each byte taken or dropped, each change of the
// receive causes and each transmitted frame must come at the case's cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "simboard/simulated_board.h"
#include "simboard/uart_line_rules.h"

namespace {

using sim::Cycles;

constexpr uint32_t kRx = sim::line_rules::kReceive;
constexpr uint32_t kRt = sim::line_rules::kReceiveTimeout;

// 38400 baud from 16 MHz: IBRD 26, FBRD 3; a bit lasts 26.047 * 16 cycles.
constexpr uint32_t kIbrd38400 = 26, kFbrd38400 = 3;
// 10 bits of (64 * 26 + 3) / 4 cycles, at the nearest cycle; the time-out's
// 32 bit periods.
constexpr Cycles kFrame38400 = 4168, kTimeout38400 = 13'336;
// 115200 baud: IBRD 8, FBRD 44, 139 cycles a bit.
constexpr uint32_t kIbrd115200 = 8, kFbrd115200 = 44;
constexpr Cycles kFrame115200 = 1390, kTimeout115200 = Cycles{32} * 139;
// UARTLCRH: 8 data bits (WLEN 3), FIFOs on; parity on; two stop bits.
constexpr uint32_t kLcrh8N1 = 0x70, kPen = 0x02, kStp2 = 0x08;

// What a model did, and when.
struct Seen {
  enum class Kind { Received, Dropped, Causes, Taken, Start, Sent };
  Cycles at;
  Kind kind;
  uint32_t value;  // the byte, or the raw causes after the change

  auto key() const { return std::tie(at, kind, value); }
  bool operator==(const Seen& o) const { return key() == o.key(); }
  bool operator<(const Seen& o) const { return key() < o.key(); }
};
using K = Seen::Kind;

void PrintTo(const Seen& s, std::ostream* out) {
  static const char* const kNames[] = {"received", "dropped", "causes", "taken", "start", "sent"};
  *out << s.at << " " << kNames[static_cast<int>(s.kind)] << " 0x" << std::hex << s.value
       << std::dec;
}

// What the far end and the firmware do at a cycle.
struct Step {
  enum class Op { Send, Read, Clear, Put } op;
  Cycles at;
  std::string bytes = {};  // Send
  uint32_t n = 0;  // Clear: the sources; Put: how many bytes ('A', 'B', ...), each once it has room
};
Step send(Cycles at, std::string bytes) { return {Step::Op::Send, at, std::move(bytes)}; }
Step read(Cycles at) { return {Step::Op::Read, at}; }
Step clear(Cycles at, uint32_t sources) { return {Step::Op::Clear, at, {}, sources}; }
Step put(Cycles at, uint32_t bytes) { return {Step::Op::Put, at, {}, bytes}; }

struct Case {
  const char* name;
  // UARTIBRD, UARTFBRD and UARTLCRH; IBRD 0: the UART after reset, its
  // receiver off and its line not set up.
  uint32_t ibrd, fbrd, lcrh;
  std::vector<Step> steps;
  std::vector<Seen> expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The bytes 'A', 'B', ... as `count` frames back to back from cycle 0, each
// taken into the transmit FIFO at once.
std::vector<Seen> frames_out(Cycles frame, uint32_t count) {
  std::vector<Seen> v;
  for (uint32_t i = 0; i < count; ++i) {
    v.push_back({0, K::Taken, 'A' + i});
    v.push_back({i * frame, K::Start, 'A' + i});
    v.push_back({(i + 1) * frame, K::Sent, 'A' + i});
  }
  return v;
}
std::vector<Seen> operator+(std::vector<Seen> a, const std::vector<Seen>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Case kCases[] = {
    {"bytes_arrive_back_to_back_at_the_lines_rate",
     kIbrd38400,
     kFbrd38400,
     kLcrh8N1,
     {send(1000, "ab")},
     {{1000 + kFrame38400, K::Received, 'a'},
      {1000 + 2 * kFrame38400, K::Received, 'b'},
      {1000 + 2 * kFrame38400 + kTimeout38400, K::Causes, kRt}}},
    {"a_uart_not_set_up_passes_bytes_as_8n1_at_115200_and_takes_none",
     0,
     0,
     0,
     {send(0, "cd")},
     {{kFrame115200, K::Dropped, 'c'}, {2 * kFrame115200, K::Dropped, 'd'}}},
    {"parity_and_a_second_stop_bit_make_frames_of_12_bits",
     kIbrd38400,
     kFbrd38400,
     kLcrh8N1 | kPen | kStp2,
     {send(0, "ab")},
     {{5001, K::Received, 'a'},  // 12 * 1667 / 4 cycles
      {10'002, K::Received, 'b'},
      {10'002 + kTimeout38400, K::Causes, kRt}}},
    // The time-out counts 32 bit periods from the last arrival, read or
    // time-out clear while bytes wait; reading the last byte ends it.
    {"the_timeout_rises_32_bit_periods_after_the_last_arrival_read_or_clear",
     kIbrd38400,
     kFbrd38400,
     kLcrh8N1,
     {send(0, "xy"), read(2 * kFrame38400 + 100), clear(2'000'000, kRt), read(3'000'000)},
     {{kFrame38400, K::Received, 'x'},
      {2 * kFrame38400, K::Received, 'y'},
      {2 * kFrame38400 + 100 + kTimeout38400, K::Causes, kRt},
      {2'000'000, K::Causes, 0},
      {2'000'000 + kTimeout38400, K::Causes, kRt},
      {3'000'000, K::Causes, 0}}},
    // As the firmware's handler does it, 12 cycles of entry after the cause.
    {"a_clear_that_leaves_a_byte_waiting_brings_the_timeout_back",
     kIbrd115200,
     kFbrd115200,
     kLcrh8N1,
     {send(0, "k"), clear(kFrame115200 + kTimeout115200 + 12, kRt)},
     {{kFrame115200, K::Received, 'k'},
      {kFrame115200 + kTimeout115200, K::Causes, kRt},
      {kFrame115200 + kTimeout115200 + 12, K::Causes, 0},
      {kFrame115200 + 2 * kTimeout115200 + 12, K::Causes, kRt}}},
    {"reading_the_last_byte_ends_the_timeout",
     kIbrd115200,
     kFbrd115200,
     kLcrh8N1,
     {send(0, "k"), read(kFrame115200 + kTimeout115200 + 12)},
     {{kFrame115200, K::Received, 'k'},
      {kFrame115200 + kTimeout115200, K::Causes, kRt},
      {kFrame115200 + kTimeout115200 + 12, K::Causes, 0}}},
    {"the_receive_cause_rises_at_the_eighth_byte_and_falls_below_it",
     kIbrd115200,
     kFbrd115200,
     kLcrh8N1,
     {send(0, "12345678"), read(8 * kFrame115200 + 10)},
     {{1 * kFrame115200, K::Received, '1'},
      {2 * kFrame115200, K::Received, '2'},
      {3 * kFrame115200, K::Received, '3'},
      {4 * kFrame115200, K::Received, '4'},
      {5 * kFrame115200, K::Received, '5'},
      {6 * kFrame115200, K::Received, '6'},
      {7 * kFrame115200, K::Received, '7'},
      {8 * kFrame115200, K::Received, '8'},
      {8 * kFrame115200, K::Causes, kRx},
      {8 * kFrame115200 + 10, K::Causes, 0},
      {8 * kFrame115200 + 10 + kTimeout115200, K::Causes, kRt}}},
    {"the_transmit_fifo_takes_sixteen_bytes_behind_the_one_on_the_wire",
     kIbrd115200,
     kFbrd115200,
     kLcrh8N1,
     {put(0, 17)},
     frames_out(kFrame115200, 17)},
    {"a_byte_beyond_the_fifo_is_taken_as_the_second_frame_starts",
     kIbrd38400,
     kFbrd38400,
     kLcrh8N1,
     {put(0, 18)},
     frames_out(kFrame38400, 17) + std::vector<Seen>{{kFrame38400, K::Taken, 'R'},
                                                     {17 * kFrame38400, K::Start, 'R'},
                                                     {18 * kFrame38400, K::Sent, 'R'}}},
};

// --- The models under the table's steps -----------------------------------------------

// A model of one UART and its line driven in board time: the steps at their
// cycles, and between them every event the model has due, each at its cycle.
class Model {
 public:
  virtual ~Model() = default;

  std::vector<Seen> play(const Case& c) {
    for (const Step& step : c.steps) {
      advance_to(step.at);
      switch (step.op) {
        case Step::Op::Send:
          send(step.bytes);
          break;
        case Step::Op::Read:
          read();
          break;
        case Step::Op::Clear:
          clear(step.n);
          break;
        case Step::Op::Put:
          // As the firmware's put loop does: a refused byte is put again at
          // the next event.
          for (uint32_t i = 0; i < step.n; ++i) {
            const auto byte = static_cast<uint8_t>('A' + i);
            while (!put(byte)) {
              if (next_event() == sim::kNever) return seen_;
              now_ = next_event();
              handle_due();
              note_causes();
            }
            seen_.push_back({now_, K::Taken, byte});
          }
          break;
      }
      note_causes();
    }
    advance_to(sim::kNever);
    std::sort(seen_.begin(), seen_.end());
    return seen_;
  }

 protected:
  virtual Cycles next_event() const = 0;
  virtual void handle_due() = 0;  // what is due at now_
  virtual void send(std::string_view bytes) = 0;
  virtual void read() = 0;
  virtual void clear(uint32_t sources) = 0;
  virtual bool put(uint8_t byte) = 0;  // false: the transmit FIFO is full
  virtual uint32_t causes() const = 0;

  Cycles now_ = 0;
  std::vector<Seen> seen_;

 private:
  // Far beyond every case's last event: a model that keeps making events
  // stops here.
  static constexpr Cycles kHorizon = 100'000'000;

  void advance_to(Cycles t) {
    while (next_event() <= t && next_event() < kHorizon) {
      now_ = next_event();
      handle_due();
      note_causes();
    }
    if (t != sim::kNever) now_ = t;
  }
  void note_causes() {
    if (causes() == causes_seen_) return;
    causes_seen_ = causes();
    seen_.push_back({now_, K::Causes, causes_seen_});
  }

  uint32_t causes_seen_ = 0;
};

// The simulated board's UART0 on its own models of system control and GPIO,
// both clocked and its pins routed; a far end that hears each frame's end.
class SimulatedUart final : public Model, sim::FarEnd {
 public:
  explicit SimulatedUart(const Case& c) {
    sysctl_.periph_enable(board::kPeriphUart0);
    sysctl_.periph_enable(board::kPeriphGpioA);
    gpio_.type_uart(0, 0x03);
    EXPECT_FALSE(gpio_.write(0, tm4c123::gpio::kPctl, 0x11));  // PA0 U0Rx, PA1 U0Tx
    uart_.attach(this);
    if (c.ibrd != 0) uart_.configure(sim::line_rules::divisor_64ths(c.ibrd, c.fbrd), c.lcrh, 0);
  }

 private:
  // The board stands only for the UART's far end to be called with.
  class NoFirmware final : public sim::Processor {
    void run() override {}
    std::string parking_handler(uint32_t /*number*/) const override { return ""; }
    void run_handler(uint32_t /*number*/) override {}
  };

  Cycles next_event() const override { return uart_.next_event(); }
  void handle_due() override {
    uart_.run_due(now_);
    collect();
  }
  void send(std::string_view bytes) override {
    uart_.send_at(now_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  void read() override { uart_.take(now_); }
  void clear(uint32_t sources) override { uart_.clear_interrupts(sources, now_); }
  bool put(uint8_t byte) override {
    const bool taken = uart_.put(byte, now_);
    collect();
    return taken;
  }
  uint32_t causes() const override { return uart_.raw_status(); }
  void hear(sim::Board& /*board*/, uint8_t byte) override {
    seen_.push_back({now_, K::Sent, byte});
  }

  // The frames the UART has logged since the last look.
  void collect() {
    const auto& in = uart_.frames(sim::Direction::ToBoard);
    for (; frames_in_ < in.size(); ++frames_in_) {
      const bool taken = received_ < uart_.received().size();
      if (taken) ++received_;
      seen_.push_back({now_, taken ? K::Received : K::Dropped, in[frames_in_].byte});
    }
    const auto& out = uart_.frames(sim::Direction::FromBoard);
    for (; frames_out_ < out.size(); ++frames_out_) {
      seen_.push_back({out[frames_out_].start, K::Start, out[frames_out_].byte});
    }
  }

  NoFirmware cpu_;
  sim::Board board_{cpu_};
  sim::SysCtl sysctl_;
  sim::Gpio gpio_{sysctl_};
  sim::EventLog log_;
  sim::Uart uart_{sim::Link::Operator, board_, sysctl_, gpio_, log_};
  size_t frames_in_ = 0, received_ = 0, frames_out_ = 0;
};

std::vector<Seen> in_order(std::vector<Seen> seen) {
  std::sort(seen.begin(), seen.end());
  return seen;
}

std::string name_of(const testing::TestParamInfo<Case>& info) { return info.param.name; }

class SimulatedBoardUart : public ::testing::TestWithParam<Case> {};

TEST_P(SimulatedBoardUart, KeepsTheLineRules) {
  const Case& c = GetParam();
  EXPECT_EQ(SimulatedUart(c).play(c), in_order(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, SimulatedBoardUart, testing::ValuesIn(kCases), name_of);

}  // namespace
