// The simulated TM4C123: a discrete-event model of the parts of the chip this
// firmware uses (system clock, GPIO ports A to F, UART0 and UART1, the
// interrupt controller), in board time counted in cycles of the 16 MHz system
// clock.
//
// The processor is infinitely fast: board time moves only when an operation
// says so (a delay, a poll that cannot succeed before the next event, the idle
// loop, interrupt entry and exit). Each UART knows its next event; the board
// jumps to the earliest, ties broken operator link first, transmitter before
// receiver before time-out. The firmware runs on a stack of its own (a fiber)
// in the driver's thread: control passes to the driver only where the
// firmware waits for what the driver brings (the run's time is up, or it is
// idle), and back when the driver runs the board again.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "simboard/firmware_fiber.h"
#include "startup/startup.h"

namespace sim {

using Cycles = uint64_t;
inline constexpr Cycles kNever = UINT64_MAX;
inline constexpr uint32_t kClockHz = 16'000'000;
inline constexpr Cycles kInterruptEntryCycles = 12;  // Cortex-M4 exception entry, no FP state
inline constexpr Cycles kInterruptExitCycles = 12;

// Board times are never negative, so adding a half rounds to the nearest cycle.
constexpr Cycles microseconds(double us) {
  return static_cast<Cycles>(us * 16.0 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}
constexpr Cycles milliseconds(double ms) { return microseconds(ms * 1000.0); }
constexpr Cycles seconds(double s) { return microseconds(s * 1'000'000.0); }

enum class Link { Operator = 0, Sensor = 1 };
const char* link_name(Link link);

// Why a run handed control back to the driver.
enum class Stop {
  Idle,    // the firmware waits for input and nothing is in flight
  Time,    // the run reached the time it was given
  Parked,  // the processor parked in a fault or default handler
};

struct Event {
  enum class Kind { LedOn, LedOff, Tx, Rx, Halt };
  Cycles at;
  Kind kind;
  Link link;         // Tx, Rx
  uint8_t byte;      // Tx, Rx
  std::string name;  // Halt: the handler
};

// A byte the board's receiver took: when its stop bit had arrived.
struct WireByte {
  Cycles at;
  uint8_t byte;
};

// One frame on a line: its start bit begins at `start` and each bit lasts
// `bit_quarters` quarter cycles (the UART's divisor in 64ths, as 16 cycles a
// bit period times IBRD + FBRD/64).
struct Frame {
  Cycles start;
  uint8_t byte;
  uint32_t bit_quarters;
};

enum class Direction { FromBoard, ToBoard };

class Board;

// What sits at the far end of a link and answers what the firmware sends: it
// hears each byte once its stop bit has ended and may have timed work of its
// own, which the board runs when its time comes.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  virtual void hear(Board& board, uint8_t byte) = 0;
  virtual Cycles next_event() const { return kNever; }
  virtual void run(Board& /*board*/) {}
};

// What the board needs from the image it runs.
struct ImageEntry {
  int (*main)() = nullptr;
  const std::array<Vector, kVectorCount>* vectors = nullptr;
  std::vector<std::pair<Vector, std::string>> park_handlers;  // handlers that never return
};

class Board {
 public:
  explicit Board(ImageEntry image);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The board that the firmware's operations act on.
  static Board& current();

  // --- Driver side ----------------------------------------------------------
  // The far end puts bytes on a link, back to back at the receiving UART's
  // rate, from now or after the bytes still arriving there.
  void send(Link link, const std::string& bytes);
  // The same, but the first byte starts no earlier than `at`.
  void send_at(Link link, Cycles at, const std::string& bytes);
  // Lets `far_end` (or nobody, with nullptr) answer on the link; it must
  // outlive the board or be detached first. Its timed work does not keep the
  // board from being idle; the bytes it has sent do until they arrive.
  void attach(Link link, FarEnd* far_end);
  Stop run_until(Cycles t);
  Stop run_until_idle(Cycles limit);
  Cycles now() const { return now_; }
  const std::vector<Event>& events() const { return events_; }
  // What the board put on the link's wire.
  const std::vector<Frame>& transmitted(Link link) const {
    return frames(link, Direction::FromBoard);
  }
  const std::vector<WireByte>& received(Link link) const;
  int overruns(Link link) const;
  // Every frame on the link's line in that direction, whether or not the
  // receiving side took it.
  const std::vector<Frame>& frames(Link link, Direction direction) const;
  // Bytes the firmware's puts handed to the link's transmitter.
  size_t accepted(Link link) const { return uart_[static_cast<int>(link)].accepted; }
  bool led() const { return led_; }
  const std::string& parked_in() const { return parked_in_; }

  // --- Firmware side: the board operations ----------------------------------
  void clock_set(uint32_t config);
  uint32_t clock_get() const { return clock_hz_; }
  void periph_enable(uint32_t id);
  void delay(uint32_t count);
  void gpio_type_output(uint32_t port, uint8_t pins);
  void gpio_type_uart(uint32_t port, uint8_t pins);
  void gpio_pin_configure(uint32_t code);
  void gpio_pin_write(uint32_t port, uint8_t pins, uint8_t value);
  void uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format);
  void uart_int_enable(uint32_t base, uint32_t sources);
  uint32_t uart_int_status(uint32_t base, bool masked);
  void uart_int_clear(uint32_t base, uint32_t sources);
  bool uart_chars_avail(uint32_t base);
  int32_t uart_get(uint32_t base);
  bool uart_put(uint32_t base, uint8_t byte);
  void int_enable(uint32_t interrupt);
  bool int_master_enable();
  void idle();

  // Every operation starts and ends here; interrupts are taken between
  // operations.
  void begin_op(const void* site) {
    ++op_serial_;
    op_site_ = site;
  }
  void end_op() { take_interrupts(); }

 private:
  struct Gpio {
    bool clocked = false;
    uint8_t dir = 0, afsel = 0, den = 0, data = 0;
    uint32_t pctl = 0;
  };
  struct Uart {
    bool clocked = false, enabled = false, fifo_enabled = false;
    uint32_t divisor_64ths = 0;  // 64 * IBRD + FBRD; 0 until configured
    uint32_t frame_bits = 10;
    uint32_t im = 0, ris = 0;
    std::deque<uint8_t> rx_fifo, tx_fifo;
    bool shifting = false, shift_on_wire = false;
    uint8_t shift_byte = 0;
    Cycles shift_end = 0;
    Cycles quiet_since = 0;                          // last arrival, read or time-out clear
    std::deque<std::pair<Cycles, uint8_t>> inbound;  // earliest start, byte
    Cycles line_free = 0;
    std::vector<WireByte> received;
    std::vector<Frame> frames_out, frames_in;
    FarEnd* far_end = nullptr;
    size_t accepted = 0;
    int overruns = 0;

    size_t depth() const { return fifo_enabled ? 16 : 1; }
    size_t rx_trigger() const { return fifo_enabled ? 8 : 1; }  // half full after reset
    Cycles bit_64ths() const;
    Cycles frame() const { return (frame_bits * bit_64ths() + 2) / 4; }
    Cycles timeout() const { return 8 * bit_64ths(); }  // 32 bit periods
    Cycles next_arrival() const;
    Cycles next_timeout() const;
  };
  enum class Wait { Input, Other };

  Uart& uart(uint32_t base);
  Gpio& gpio(uint32_t port);
  bool routed(Link link, bool receive) const;
  void update_led();
  void start_shift(Link link);
  void process_events();
  Cycles next_uart_event() const;
  Cycles next_event() const;
  void step_toward(Cycles deadline);
  void spend(Cycles cycles);
  void wait_for_event(Wait wait);
  bool polled(uint32_t op, uint32_t base, uint32_t result);
  void take_interrupts();
  void take_exception(uint32_t number);
  [[noreturn]] void park(const std::string& handler);
  [[noreturn]] void bus_fault();
  void log(Event::Kind kind, Link link = Link::Operator, uint8_t byte = 0);

  // Control between the driver and the firmware's fiber.
  static void firmware_body(void* board);
  Stop resume_firmware();
  void yield_to_driver(Stop why);

  ImageEntry image_;
  Cycles now_ = 0;
  uint32_t clock_hz_ = kClockHz;  // the precision internal oscillator at reset
  std::array<Gpio, 6> gpio_{};
  std::array<Uart, 2> uart_{};
  std::array<bool, kVectorCount> nvic_enabled_{};
  bool primask_ = false;  // interrupts are accepted from reset on
  bool in_handler_ = false;
  bool led_ = false;
  std::vector<Event> events_;
  std::string parked_in_;

  // The polls made back to back since the last other operation, newest last:
  // a poll loop of up to kPollLoop operations is found when one repeats.
  struct Poll {
    const void* site;
    uint32_t op, base, result;
    bool operator==(const Poll&) const = default;
  };
  static constexpr size_t kPollLoop = 4;
  uint64_t op_serial_ = 0;
  const void* op_site_ = nullptr;
  uint64_t poll_serial_ = 0;
  std::array<Poll, kPollLoop> polls_{};
  size_t poll_count_ = 0;

  Cycles limit_ = 0;
  bool stop_when_idle_ = false;
  Stop stop_ = Stop::Time;

  bool stopping_ = false;
  FirmwareFiber firmware_{&Board::firmware_body, this};
};

}  // namespace sim
