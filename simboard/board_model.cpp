// The simulated TM4C123's models and its scheduler.
#include "simboard/board_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"

namespace sim {

namespace {

Board* g_current = nullptr;

// Thrown on the firmware's fiber when the board is torn down, to unwind the
// firmware's stack wherever it waits.
struct FirmwareStopped {};

[[noreturn]] void unsupported(const char* what, uint32_t value) {
  std::fprintf(stderr, "simulated board: unsupported %s 0x%08X\n", what, value);
  std::abort();
}

// Operation keys for poll detection.
enum : uint32_t { kOpIntStatusMasked = 1, kOpIntStatusRaw, kOpCharsAvail, kOpPut };

constexpr uint32_t kCpuBusFault = 3;  // escalates to hard fault: no fault handler is enabled

}  // namespace

const char* link_name(Link link) { return link == Link::Operator ? "operator" : "sensor"; }

// --- UART timing -------------------------------------------------------------

Cycles Board::Uart::bit_64ths() const {
  // An unconfigured receiver still lets the far end's bytes pass at 115200.
  return divisor_64ths != 0 ? divisor_64ths
                            : board::baud_divisor_64ths(kClockHz, board::kPassThroughRate);
}

Cycles Board::Uart::next_arrival() const {
  if (inbound.empty()) return kNever;
  return std::max(inbound.front().first, line_free) + frame();
}

Cycles Board::Uart::next_timeout() const {
  if (rx_fifo.empty() || (ris & board::kUartIntReceiveTimeout) != 0) return kNever;
  return quiet_since + timeout();
}

// --- Life cycle ----------------------------------------------------------------

Board::Board(ImageEntry image) : image_(std::move(image)) {
  if (g_current != nullptr) {
    std::fprintf(stderr, "simulated board: one board at a time\n");
    std::abort();
  }
  g_current = this;
}

Board::~Board() {
  // A firmware waiting on its fiber unwinds from where it waits.
  if (firmware_.started() && !firmware_.finished()) {
    stopping_ = true;
    firmware_.resume();
  }
  g_current = nullptr;
}

Board& Board::current() { return *g_current; }

void Board::firmware_body(void* context) {
  Board& board = *static_cast<Board*>(context);
  try {
    board.image_.main();
    // main returned: the run-time start-up ends in an endless loop after exit.
    board.park("exit");
  } catch (const FirmwareStopped&) {
  }
}

Stop Board::resume_firmware() {
  if (!parked_in_.empty()) return Stop::Parked;
  firmware_.resume();
  return stop_;
}

void Board::yield_to_driver(Stop why) {
  stop_ = why;
  firmware_.suspend();
  if (stopping_) throw FirmwareStopped{};
}

Stop Board::run_until(Cycles t) {
  limit_ = t;
  stop_when_idle_ = false;
  return resume_firmware();
}

Stop Board::run_until_idle(Cycles limit) {
  limit_ = limit;
  stop_when_idle_ = true;
  return resume_firmware();
}

// --- Driver side ---------------------------------------------------------------

void Board::send(Link link, const std::string& bytes) { send_at(link, now_, bytes); }

void Board::send_at(Link link, Cycles at, const std::string& bytes) {
  Uart& u = uart_[static_cast<int>(link)];
  for (char c : bytes) u.inbound.emplace_back(at, static_cast<uint8_t>(c));
}

void Board::attach(Link link, FarEnd* far_end) { uart_[static_cast<int>(link)].far_end = far_end; }

const std::vector<Frame>& Board::frames(Link link, Direction direction) const {
  const Uart& u = uart_[static_cast<int>(link)];
  return direction == Direction::FromBoard ? u.frames_out : u.frames_in;
}

const std::vector<WireByte>& Board::received(Link link) const {
  return uart_[static_cast<int>(link)].received;
}

int Board::overruns(Link link) const { return uart_[static_cast<int>(link)].overruns; }

// --- Scheduler -------------------------------------------------------------------

Cycles Board::next_uart_event() const {
  Cycles next = kNever;
  for (const Uart& u : uart_) {
    if (u.shifting) next = std::min(next, u.shift_end);
    next = std::min({next, u.next_arrival(), u.next_timeout()});
  }
  return next;
}

Cycles Board::next_event() const {
  Cycles next = next_uart_event();
  for (const Uart& u : uart_) {
    if (u.far_end != nullptr) next = std::min(next, u.far_end->next_event());
  }
  return next;
}

// Handles every event due now, in a fixed order.
void Board::process_events() {
  for (int i = 0; i < 2; ++i) {
    Uart& u = uart_[i];
    const Link link = static_cast<Link>(i);
    if (u.shifting && u.shift_end <= now_) {
      u.shifting = false;
      if (u.shift_on_wire && u.far_end != nullptr) u.far_end->hear(*this, u.shift_byte);
      start_shift(link);
    }
    if (u.far_end != nullptr && u.far_end->next_event() <= now_) u.far_end->run(*this);
    if (u.next_arrival() <= now_) {
      const uint8_t byte = u.inbound.front().second;
      u.inbound.pop_front();
      u.line_free = now_;
      u.frames_in.push_back({now_ - u.frame(), byte, static_cast<uint32_t>(u.bit_64ths())});
      if (u.clocked && u.enabled && routed(link, true)) {
        if (u.rx_fifo.size() >= u.depth()) {
          ++u.overruns;
        } else {
          u.rx_fifo.push_back(byte);
          u.received.push_back({now_, byte});
          log(Event::Kind::Rx, link, byte);
          u.quiet_since = now_;
          if (u.rx_fifo.size() == u.rx_trigger()) u.ris |= board::kUartIntReceive;
        }
      }
    }
    if (u.next_timeout() <= now_) u.ris |= board::kUartIntReceiveTimeout;
  }
}

// Moves board time toward the deadline, stopping at the next event; hands
// control to the driver when the run's time is up.
void Board::step_toward(Cycles deadline) {
  const Cycles t = std::max(now_, std::min(deadline, next_event()));
  if (t > limit_) {
    now_ = std::max(now_, limit_);
    yield_to_driver(Stop::Time);
    return;
  }
  now_ = t;
  process_events();
}

// The firmware spends cycles of its own (a delay, interrupt entry or exit);
// interrupts taken meanwhile do not count toward them.
void Board::spend(Cycles cycles) {
  Cycles remaining = cycles;
  while (remaining > 0) {
    const Cycles before = now_;
    step_toward(now_ + remaining);
    remaining -= now_ - before;
    take_interrupts();
  }
}

// The firmware cannot progress before the next event: jump to it. With no
// event to come, a firmware waiting for input is idle.
void Board::wait_for_event(Wait wait) {
  if (wait == Wait::Input && stop_when_idle_ && next_uart_event() == kNever) {
    yield_to_driver(Stop::Idle);
    return;
  }
  if (next_event() == kNever) {
    if (now_ < limit_) now_ = limit_;
    yield_to_driver(Stop::Time);
    return;
  }
  step_toward(kNever);
  take_interrupts();
}

// True when this poll repeats one of the polls made back to back before it
// (same place, operation, link and result) with nothing else in between: the
// firmware loops over polls that cannot succeed before the next event.
bool Board::polled(uint32_t op, uint32_t base, uint32_t result) {
  const Poll poll{op_site_, op, base, result};
  if (poll_serial_ + 1 != op_serial_) poll_count_ = 0;
  poll_serial_ = op_serial_;
  const auto end = polls_.begin() + static_cast<std::ptrdiff_t>(poll_count_);
  if (std::find(polls_.begin(), end, poll) != end) return true;
  if (poll_count_ == kPollLoop) {
    std::rotate(polls_.begin(), polls_.begin() + 1, polls_.end());
    --poll_count_;
  }
  polls_[poll_count_++] = poll;
  return false;
}

// --- Interrupts ------------------------------------------------------------------

void Board::take_interrupts() {
  while (!in_handler_ && !primask_) {
    uint32_t pending = 0;
    for (int i = 0; i < 2 && pending == 0; ++i) {
      const uint32_t number = board::kOperatorLinkInterrupt + i;
      const Uart& u = uart_[i];
      if (nvic_enabled_[number] && u.clocked && (u.ris & u.im) != 0) pending = number;
    }
    if (pending == 0) return;
    take_exception(pending);
  }
}

void Board::take_exception(uint32_t number) {
  const Vector entry = (*image_.vectors)[number];
  for (const auto& [handler, name] : image_.park_handlers) {
    if (entry == handler) park(name);
  }
  if (entry == nullptr) park("reserved vector " + std::to_string(number));
  in_handler_ = true;
  spend(kInterruptEntryCycles);
  entry();
  spend(kInterruptExitCycles);
  in_handler_ = false;
}

void Board::park(const std::string& handler) {
  parked_in_ = handler;
  Event e{now_, Event::Kind::Halt, Link::Operator, 0, handler};
  events_.push_back(e);
  for (;;) yield_to_driver(Stop::Parked);
}

// An access to a peripheral whose clock is off faults (datasheet, system
// control: a disabled module's registers are not accessible).
void Board::bus_fault() {
  take_exception(kCpuBusFault);
  park("FaultISR");
}

void Board::log(Event::Kind kind, Link link, uint8_t byte) {
  events_.push_back(Event{now_, kind, link, byte, {}});
}

// --- System control ----------------------------------------------------------------

void Board::clock_set(uint32_t config) {
  if (board::clock_hz(config) != kClockHz) unsupported("clock word", config);
  clock_hz_ = board::clock_hz(config);
}

void Board::periph_enable(uint32_t id) {
  const uint32_t bit = board::periph_gate_bit(id);
  switch (board::periph_gate_offset(id)) {
    case 0x608:  // RCGCGPIO
      if (bit < gpio_.size()) gpio_[bit].clocked = true;
      break;
    case 0x618:  // RCGCUART
      if (bit < uart_.size()) uart_[bit].clocked = true;
      break;
    default:
      break;
  }
}

void Board::delay(uint32_t count) { spend(3 * static_cast<Cycles>(count)); }

// --- GPIO ----------------------------------------------------------------------------

Board::Gpio& Board::gpio(uint32_t port) {
  for (uint32_t n = 0; n < gpio_.size(); ++n) {
    if (board::gpio_port_base(n) == port) {
      if (!gpio_[n].clocked) bus_fault();
      return gpio_[n];
    }
  }
  unsupported("GPIO port", port);
}

void Board::gpio_type_output(uint32_t port, uint8_t pins) {
  Gpio& g = gpio(port);
  g.dir |= pins;
  g.afsel &= static_cast<uint8_t>(~pins);
  g.den |= pins;
  update_led();
}

void Board::gpio_type_uart(uint32_t port, uint8_t pins) {
  Gpio& g = gpio(port);
  g.afsel |= pins;
  g.den |= pins;
  update_led();
}

void Board::gpio_pin_configure(uint32_t code) {
  Gpio& g = gpio(board::gpio_port_base(board::pinmux_port(code)));
  const uint32_t shift = board::pinmux_shift(code);
  g.pctl = (g.pctl & ~(0xFu << shift)) | (board::pinmux_function(code) << shift);
}

void Board::gpio_pin_write(uint32_t port, uint8_t pins, uint8_t value) {
  Gpio& g = gpio(port);
  g.data = static_cast<uint8_t>((g.data & ~pins) | (value & pins));
  update_led();
}

void Board::update_led() {
  const Gpio& f = gpio_[5];
  const uint8_t pin = board::kActivityLed;
  const bool on = f.clocked && (f.dir & pin) && (f.den & pin) && !(f.afsel & pin) && (f.data & pin);
  if (on == led_) return;
  led_ = on;
  log(on ? Event::Kind::LedOn : Event::Kind::LedOff);
}

// A pin serves its UART when its port is clocked, the pin is handed to its
// alternate function and GPIOPCTL selects the UART there: PA0/PA1 function 1
// (U0RX/U0TX), PC4/PC5 function 2 (U1RX/U1TX).
bool Board::routed(Link link, bool receive) const {
  const int port = link == Link::Operator ? 0 : 2;
  const int pin = (link == Link::Operator ? 0 : 4) + (receive ? 0 : 1);
  const uint32_t function = link == Link::Operator ? 1 : 2;
  const Gpio& g = gpio_[port];
  return g.clocked && (g.afsel & (1u << pin)) && (g.den & (1u << pin)) &&
         ((g.pctl >> (4 * pin)) & 0xF) == function;
}

// --- UART ------------------------------------------------------------------------------

Board::Uart& Board::uart(uint32_t base) {
  const int n = base == board::kOperatorLink ? 0 : base == board::kSensorLink ? 1 : -1;
  if (n < 0) unsupported("UART base", base);
  if (!uart_[n].clocked) bus_fault();
  return uart_[n];
}

// The transmitter takes the next byte from its FIFO onto the wire.
void Board::start_shift(Link link) {
  Uart& u = uart_[static_cast<int>(link)];
  if (u.shifting || !u.enabled || u.tx_fifo.empty()) return;
  const uint8_t byte = u.tx_fifo.front();
  u.tx_fifo.pop_front();
  u.shifting = true;
  u.shift_end = now_ + u.frame();
  u.shift_byte = byte;
  u.shift_on_wire = routed(link, false);
  if (u.shift_on_wire) {
    u.frames_out.push_back({now_, byte, static_cast<uint32_t>(u.bit_64ths())});
    log(Event::Kind::Tx, link, byte);
  }
}

void Board::uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format) {
  Uart& u = uart(base);
  if (clock != clock_hz_) unsupported("UART clock", clock);
  // UARTLCRH: WLEN bits 6:5 give 5 to 8 data bits, PEN bit 1 a parity bit,
  // STP2 bit 3 a second stop bit; one start bit.
  u.frame_bits = 1 + 5 + ((format >> 5) & 3) + ((format >> 1) & 1) + 1 + ((format >> 3) & 1);
  u.divisor_64ths = board::baud_divisor_64ths(clock, baud);
  u.fifo_enabled = true;
  u.enabled = true;
  start_shift(base == board::kOperatorLink ? Link::Operator : Link::Sensor);
}

void Board::uart_int_enable(uint32_t base, uint32_t sources) { uart(base).im |= sources; }

uint32_t Board::uart_int_status(uint32_t base, bool masked) {
  const Uart& u = uart(base);
  const uint32_t op = masked ? kOpIntStatusMasked : kOpIntStatusRaw;
  uint32_t status = masked ? u.ris & u.im : u.ris;
  if (status == 0 && polled(op, base, status)) {
    wait_for_event(Wait::Input);
    status = masked ? u.ris & u.im : u.ris;
  }
  return status;
}

void Board::uart_int_clear(uint32_t base, uint32_t sources) {
  Uart& u = uart(base);
  u.ris &= ~sources;
  if (sources & board::kUartIntReceiveTimeout) u.quiet_since = now_;
}

bool Board::uart_chars_avail(uint32_t base) {
  const Uart& u = uart(base);
  if (u.rx_fifo.empty() && polled(kOpCharsAvail, base, 0)) wait_for_event(Wait::Input);
  return !u.rx_fifo.empty();
}

int32_t Board::uart_get(uint32_t base) {
  Uart& u = uart(base);
  if (u.rx_fifo.empty()) return -1;
  const uint8_t byte = u.rx_fifo.front();
  u.rx_fifo.pop_front();
  u.quiet_since = now_;
  if (u.rx_fifo.size() < u.rx_trigger()) u.ris &= ~board::kUartIntReceive;
  if (u.rx_fifo.empty()) u.ris &= ~board::kUartIntReceiveTimeout;
  return byte;
}

bool Board::uart_put(uint32_t base, uint8_t byte) {
  Uart& u = uart(base);
  if (u.tx_fifo.size() >= u.depth()) {
    if (polled(kOpPut, base, byte)) wait_for_event(Wait::Other);
    return false;
  }
  u.tx_fifo.push_back(byte);
  ++u.accepted;
  start_shift(base == board::kOperatorLink ? Link::Operator : Link::Sensor);
  return true;
}

// --- Interrupt controller ----------------------------------------------------------------

void Board::int_enable(uint32_t interrupt) {
  if (interrupt >= 16 && interrupt < nvic_enabled_.size()) nvic_enabled_[interrupt] = true;
}

bool Board::int_master_enable() {
  const bool was_masked = primask_;
  primask_ = false;
  return was_masked;
}

void Board::idle() {
  take_interrupts();
  wait_for_event(Wait::Input);
}

}  // namespace sim
