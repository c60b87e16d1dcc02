// The simulated TM4C123's processor: runs the firmware on its fiber, moves
// board time through the scheduler, takes interrupts and carries out the
// board operations on the models.
#include "simboard/simulated_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "board/tm4c123_registers.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

Board* g_current = nullptr;

// Operation keys for poll detection.
enum : uint32_t { kOpIntStatusMasked = 1, kOpIntStatusRaw, kOpCharsAvail, kOpPut, kOpRead };

// Address ranges of the modelled peripherals (datasheet, memory map).
constexpr uint32_t kSysCtlEnd = SysCtl::kBase + tm4c123::kBlockBytes;
constexpr uint32_t kOffsetMask = tm4c123::kBlockBytes - 1;
constexpr uint32_t kNvicFirst = tm4c123::scs::kNvicIser0, kNvicLast = kNvicFirst + 0xFF;

}  // namespace

// On the firmware's fiber the run stops for good and the driver is told;
// anywhere else (a model driven without a board's run) the process stops.
[[noreturn]] void unsupported(const char* what, uint32_t value) {
  const std::optional<uint32_t> pc =
      g_current != nullptr ? g_current->processor().pc() : std::nullopt;
  char text[160];
  if (pc) {
    std::snprintf(text, sizeof text, "%s 0x%08X (pc 0x%08X)", what, value, *pc);
  } else {
    std::snprintf(text, sizeof text, "%s 0x%08X", what, value);
  }
  if (g_current != nullptr && g_current->firmware_running()) g_current->stop_unsupported(text);
  std::fprintf(stderr, "simulated board: unsupported %s\n", text);
  std::abort();
}

const char* link_name(Link link) { return link == Link::Operator ? "operator" : "sensor"; }

// --- Life cycle ----------------------------------------------------------------

Board::Board(Processor& processor) : processor_(processor) {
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

Board* Board::current_or_null() { return g_current; }

void Board::firmware_body(void* context) {
  Board& board = *static_cast<Board*>(context);
  try {
    board.processor_.run();
    // main returned: the run-time start-up ends in an endless loop after exit.
    board.park("exit");
  } catch (const FirmwareStopped&) {
  }
}

Stop Board::resume_firmware() {
  if (!parked_in_.empty()) return Stop::Parked;
  if (!unsupported_.empty()) return Stop::Unsupported;
  if (locked_up_) return Stop::Lockup;
  firmware_running_ = true;
  firmware_.resume();
  firmware_running_ = false;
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

void Board::send_at(Link link, Cycles at, const std::string& bytes) {
  uart_of(link).send_at(at, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// --- Board time ----------------------------------------------------------------------

// Moves board time toward the deadline, stopping at the next event; hands
// control to the driver when the run's time is up.
void Board::step_toward(Cycles deadline) {
  const Cycles t = std::max(now_, std::min(deadline, scheduler_.next_event()));
  if (t > limit_) {
    now_ = std::max(now_, limit_);
    yield_to_driver(Stop::Time);
    return;
  }
  now_ = t;
  scheduler_.run_due(now_);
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
  if (wait == Wait::Input && stop_when_idle_ && scheduler_.next_board_event() == kNever) {
    yield_to_driver(Stop::Idle);
    return;
  }
  if (scheduler_.next_event() == kNever) {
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

PriorityMasks Board::masks() const {
  if (const std::optional<PriorityMasks> held = processor_.masks()) return *held;
  return {.primask = nvic_.primask()};
}

// IntMasterEnable is `cpsie i` on the chip: it clears PRIMASK wherever it is
// kept, and says whether it was set.
bool Board::int_master_enable() {
  const std::optional<PriorityMasks> held = processor_.masks();
  if (!held) return nvic_.master_enable();
  processor_.clear_primask();
  return held->primask;
}

// The pending exception of the highest priority: PendSV when pended, and
// each enabled interrupt whose line is up; at equal priority the lower
// exception number, PendSV's, then UART0's, comes first (ARMv7-M, exception
// priorities).
uint32_t Board::pending_interrupt() const {
  uint32_t interrupt = 0;
  for (int i = 0; i < 2 && interrupt == 0; ++i) {
    const uint32_t number = board::kOperatorLinkInterrupt + i;
    if (nvic_.enabled(number) && uarts_[i].interrupt_line()) interrupt = number;
  }
  if (!nvic_.pend_sv_pending()) return interrupt;
  if (interrupt != 0 && nvic_.priority(interrupt) < nvic_.priority(tm4c123::kPendSv))
    return interrupt;
  return tm4c123::kPendSv;
}

// No configurable priority is above kConfigurablePriority, so a handler of
// that priority or above holds them all off, whatever the masks.
void Board::take_interrupts() {
  while (nvic_.active_priority() > Nvic::kConfigurablePriority) {
    const uint32_t pending = pending_interrupt();
    if (pending == 0 || !nvic_.preempts(pending, masks())) return;
    take_exception(pending);
  }
}

// Each handler's return goes straight into the next pending interrupt's
// handler, tail-chained, until none is pending and the interrupted code goes
// on.
void Board::take_exception(uint32_t number) {
  Cycles latency = Nvic::kEntryCycles;
  while (number != 0) {
    if (const std::string name = processor_.parking_handler(number); !name.empty()) park(name);
    ++exceptions_taken_;
    nvic_.enter(number);
    spend(latency);
    static_assert(tm4c123::kVectorWords <= 256, "an exception number fits the event's byte");
    log_.add(now_, Event::Kind::Enter, Link::Operator, static_cast<uint8_t>(number));
    processor_.run_handler(number);
    nvic_.exit();
    number = exception_return();
    latency = Nvic::kTailChainCycles;
  }
}

// The unstacking of an exception return. An interrupt pending at the return
// that preempts what it returns to is tail-chained (ARMv7-M architecture
// manual, exceptions on exception return and tail-chaining); so is one whose
// request rises before the unstacking is done: the Cortex-M4 abandons the
// unstacking for it (pop preemption, in J. Yiu's guide to the Cortex-M3 and
// M4). Its handler then starts the tail chain's cycles after the request
// rose, the model's own figure: the manuals give none for that case. Returns
// that interrupt, or 0 once the unstacking is done and the interrupted code
// goes on; a request that rises from then on is a new exception entry.
uint32_t Board::exception_return() {
  const Cycles end = now_ + Nvic::kReturnCycles;
  for (;;) {
    if (const uint32_t next = pending_interrupt(); next != 0 && nvic_.preempts(next, masks()))
      return next;
    if (now_ + 1 >= end) break;
    step_toward(end - 1);
  }
  spend(end - now_);
  return 0;
}

// A supervisor call that cannot preempt, at or below the execution priority
// (in a handler, or with PRIMASK set), escalates to the hard fault (ARMv7-M
// architecture manual, priority escalation).
void Board::exception(uint32_t number, const std::string& cause) {
  if (!nvic_.preempts(number, masks())) fault(cause);
  take_exception(number);
  take_interrupts();
}

void Board::park(const std::string& handler) {
  parked_in_ = handler;
  log_.add(now_, Event::Kind::Halt);
  for (;;) yield_to_driver(Stop::Parked);
}

void Board::stop_unsupported(const std::string& what) {
  unsupported_ = what;
  for (;;) yield_to_driver(Stop::Unsupported);
}

// No configurable fault handler is enabled, so every fault escalates to the
// hard fault (ARMv7-M architecture manual, fault escalation). An access to a
// peripheral whose clock is off is one (datasheet, system control: a disabled
// module's registers are not accessible). A fault in the hard fault's own
// handler cannot escalate further: the processor locks up and executes
// nothing more (ARMv7-M architecture manual, lockup).
void Board::fault() {
  if (!nvic_.preempts(tm4c123::kHardFault, masks())) lockup();
  take_exception(tm4c123::kHardFault);
  park("FaultISR");
}

// The first cause stands: a fault it leads to (the hard fault's own
// stacking on an overflowed stack) is its consequence.
void Board::fault(const std::string& cause) {
  if (fault_cause_.empty()) fault_cause_ = cause;
  fault();
}

std::string Board::parked_report() const {
  return fault_cause_.empty() ? parked_in_ : parked_in_ + " (" + fault_cause_ + ")";
}

// A fault where not even the hard fault preempts (in its own handler or
// NMI's, or with FAULTMASK set): the processor locks up and executes nothing
// more (ARMv7-M, lockup).
void Board::lockup() {
  locked_up_ = true;
  log_.add(now_, Event::Kind::Lockup);
  for (;;) yield_to_driver(Stop::Lockup);
}

// --- System control and GPIO --------------------------------------------------------

void Board::sysctl_delay(uint32_t count) {
  log_.add(now_, Event::Kind::DelayStart);
  spend(3 * static_cast<Cycles>(count));
  log_.add(now_, Event::Kind::DelayEnd);
}

int Board::gpio_port(uint32_t port) {
  const int n = Gpio::port_at(port);
  if (n < 0 || board::gpio_port_base(static_cast<uint32_t>(n)) != port)
    unsupported("GPIO port", port);
  if (!gpio_.clocked(n)) fault();
  return n;
}

void Board::gpio_type_output(uint32_t port, uint8_t pins) {
  gpio_.type_output(gpio_port(port), pins);
  update_led();
}

void Board::gpio_type_uart(uint32_t port, uint8_t pins) {
  gpio_.type_uart(gpio_port(port), pins);
  update_led();
}

void Board::update_led() {
  const bool on = gpio_.led_on();
  if (on == led_) return;
  led_ = on;
  log_.add(now_, on ? Event::Kind::LedOn : Event::Kind::LedOff);
}

// --- UART ------------------------------------------------------------------------------

Uart& Board::uart(uint32_t base) {
  const int n = base == board::kOperatorLink ? 0 : base == board::kSensorLink ? 1 : -1;
  if (n < 0) unsupported("UART base", base);
  if (!uarts_[n].clocked()) fault();
  return uarts_[n];
}

void Board::uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format) {
  Uart& u = uart(base);
  if (clock != sysctl_.clock_hz()) unsupported("UART clock", clock);
  u.configure(board::baud_divisor_64ths(clock, baud), format, now_);
}

uint32_t Board::uart_int_status(uint32_t base, bool masked) {
  const Uart& u = uart(base);
  const uint32_t op = masked ? kOpIntStatusMasked : kOpIntStatusRaw;
  uint32_t status = masked ? u.masked_status() : u.raw_status();
  if (status == 0 && polled(op, base, status)) {
    wait_for_event(Wait::Input);
    status = masked ? u.masked_status() : u.raw_status();
  }
  return status;
}

bool Board::uart_chars_avail(uint32_t base) {
  const Uart& u = uart(base);
  if (!u.byte_waiting() && polled(kOpCharsAvail, base, 0)) wait_for_event(Wait::Input);
  return u.byte_waiting();
}

bool Board::uart_put_nowait(uint32_t base, uint8_t byte) {
  Uart& u = uart(base);
  if (u.put(byte, now_)) return true;
  if (polled(kOpPut, base, byte)) wait_for_event(Wait::Other);
  return false;
}

void Board::idle() {
  take_interrupts();
  wait_for_event(Wait::Input);
}

// The processor sleeps until an interrupt would preempt what runs, were
// PRIMASK clear; it goes on once that is taken, or at once when PRIMASK holds
// it off (ARMv7-M, WFI wake-up events).
void Board::wait_for_interrupt() {
  const uint64_t taken = exceptions_taken_;
  for (;;) {
    take_interrupts();
    if (exceptions_taken_ != taken) return;
    PriorityMasks unmasked = masks();
    unmasked.primask = false;
    const uint32_t pending = pending_interrupt();
    if (pending != 0 && nvic_.preempts(pending, unmasked)) return;
    wait_for_event(Wait::Input);
  }
}

// --- Registers --------------------------------------------------------------------------

// The peripherals' registers and the system control space are Device and
// Strongly-ordered memory, which take no unaligned access: a load or store
// not aligned to its size (to a word, for more than four bytes) takes a
// UsageFault, UNALIGNED, whatever CCR.UNALIGN_TRP says (ARMv7-M architecture
// manual, alignment support).
void Board::check_alignment(uint32_t address, unsigned size) {
  if (!aligned(address, size)) fault();
}

uint32_t Board::read_register(uint32_t address, unsigned size) {
  check_alignment(address, size);
  const uint32_t word = read_word(address);
  if (size >= 4) return word;
  return (word >> (8 * (address & 3))) & ((1u << (8 * size)) - 1);
}

Board::Decoded Board::decode(uint32_t address) {
  const uint32_t offset = address & kOffsetMask;
  if (address >= SysCtl::kBase && address < kSysCtlEnd) return {Unit::SysCtl, 0, offset};
  if (address >= kNvicFirst && address <= kNvicLast) return {Unit::Nvic, 0, address};
  if (Nvic::system_register(address)) return {Unit::SystemControl, 0, address & ~3u};
  if ((address & ~3u) == tm4c123::scs::kCpacr) return {Unit::Cpacr, 0, address & 3};
  if (const int port = Gpio::port_at(address); port >= 0) return {Unit::Gpio, port, offset};
  const uint32_t base = address & ~kOffsetMask;
  if (base == board::kOperatorLink) return {Unit::Uart, 0, offset};
  if (base == board::kSensorLink) return {Unit::Uart, 1, offset};
  return {Unit::None, 0, offset};
}

// The word of the register at `address`; the models decode the word's
// offset and name `address` itself when they do not know it. A UART's
// interrupt status read as 0 is a poll like the operations': the same read
// repeated back to back waits for the next event.
uint32_t Board::read_word(uint32_t address) {
  const Decoded d = decode(address);
  switch (d.unit) {
    case Unit::SysCtl:
      return sysctl_.read(d.offset);
    case Unit::Nvic:
      return nvic_.read(d.offset);
    case Unit::SystemControl:
      return nvic_.read_system(d.offset);
    case Unit::Cpacr:
      return cpacr_;
    case Unit::Gpio:
      if (!gpio_.clocked(d.index)) fault();
      return gpio_.read(d.index, d.offset);
    case Unit::Uart: {
      Uart& u = uarts_[d.index];
      if (!u.clocked()) fault();
      uint32_t value = u.read(d.offset, now_);
      const uint32_t word = d.offset & ~3u;
      const bool status = word == tm4c123::uart::kRis || word == tm4c123::uart::kMis;
      if (value == 0 && status && polled(kOpRead, address, 0)) {
        wait_for_event(Wait::Input);
        value = u.read(d.offset, now_);
      }
      return value;
    }
    case Unit::None:
      break;
  }
  unsupported("read at", address);
}

std::optional<uint32_t> Board::peek_register(uint32_t address) const {
  const Decoded d = decode(address & ~3u);
  switch (d.unit) {
    case Unit::SysCtl:
      return sysctl_.peek(d.offset);
    case Unit::Nvic:
      return nvic_.peek(d.offset);
    case Unit::SystemControl:
      return nvic_.peek_system(d.offset);
    case Unit::Cpacr:
      return cpacr_;
    case Unit::Gpio:
      return gpio_.clocked(d.index) ? gpio_.peek(d.index, d.offset) : std::nullopt;
    case Unit::Uart:
      return uarts_[d.index].clocked() ? uarts_[d.index].peek(d.offset) : std::nullopt;
    case Unit::None:
      break;
  }
  return std::nullopt;
}

// The datasheet has the registers written as words; a store of part of one
// is sound only where the register takes all it keeps from that part: a
// UART's data register, whose byte to send is bits 7:0, takes a byte or
// halfword store at its address as the word. What a part-word store does
// to any other register is not known here.
Refused Board::store(uint32_t address, uint32_t value, unsigned size) {
  constexpr Refusal kFaults{nullptr, 0};
  if (!aligned(address, size)) return kFaults;
  const Decoded d = decode(address);
  if (size < 4) {
    if (d.unit != Unit::Uart || d.offset != tm4c123::uart::kDr)
      return Refusal{size == 1 ? "byte write at" : "halfword write at", address};
    value &= (1u << (8 * size)) - 1;
  }
  switch (d.unit) {
    case Unit::SysCtl:
      return sysctl_.write(d.offset, value);
    case Unit::Nvic:
      return nvic_.write(d.offset, value);
    case Unit::SystemControl:
      return nvic_.write_system(d.offset, value);
    case Unit::Cpacr:
      cpacr_ = value;
      return std::nullopt;
    case Unit::Gpio: {
      if (!gpio_.clocked(d.index)) return kFaults;
      const Refused refused = gpio_.write(d.index, d.offset, value);
      update_led();
      return refused;
    }
    case Unit::Uart:
      if (!uarts_[d.index].clocked()) return kFaults;
      return uarts_[d.index].write(d.offset, value, now_);
    case Unit::None:
      break;
  }
  return Refusal{"write at", address};
}

void Board::write_register(uint32_t address, uint32_t value, unsigned size) {
  const Refused refused = store(address, value, size);
  if (!refused) return;
  if (refused->what == nullptr) fault();
  unsupported(refused->what, refused->value);
}

bool Board::poke_register(uint32_t address, uint32_t value, unsigned size) {
  return !store(address, value, size);
}

}  // namespace sim
