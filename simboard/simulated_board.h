// The simulated TM4C123: the models of the parts of the chip this firmware
// uses (system control, GPIO ports A to F, UART0 and UART1, the interrupt
// controller) under one scheduler, in board time counted in cycles of the
// 16 MHz system clock, and the processor that runs the firmware on them.
//
// The processor is infinitely fast: board time moves only when an operation
// says so (a delay, a poll that cannot succeed before the next event, the idle
// loop or a WFI, exception entry, return and tail-chaining). The firmware runs on a stack of its
// own (a fiber) in the driver's thread: control passes to the driver only where the firmware waits
// for what the driver brings (the run's time is up, or it is idle), and back when the driver runs
// the board again.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simboard/board_time.h"
#include "simboard/event_log.h"
#include "simboard/far_end.h"
#include "simboard/firmware_fiber.h"
#include "simboard/gpio_model.h"
#include "simboard/nvic_model.h"
#include "simboard/scheduler.h"
#include "simboard/sysctl_model.h"
#include "simboard/uart_model.h"
#include "simboard/unsupported.h"

namespace sim {

// Why a run handed control back to the driver.
enum class Stop {
  Idle,         // the firmware waits for input and nothing is in flight
  Time,         // the run reached the time it was given
  Parked,       // the processor parked in a fault or default handler
  Lockup,       // the processor locked up: it faulted where no fault can be taken
  Unsupported,  // the firmware did what the board does not model (unsupported_text says what)
};

// Thrown on the firmware's fiber when the board is torn down, to unwind the
// firmware's stack wherever it waits. A processor that runs the firmware in
// code of its own catches it where that code is entered and rethrows it once
// that code has returned.
struct FirmwareStopped {};

// What runs the image's code: the host build's functions (simboard/session.h)
// or the ARM core on the flashed bytes (armcore/arm_core.h). The board
// decides when an exception is taken; the processor enters its handler.
class Processor {
 public:
  // From reset, on the firmware's fiber, until main returns; a teardown
  // ends it by FirmwareStopped.
  virtual void run() = 0;
  // The name of exception `number`'s handler when it parks the processor
  // (the board then parks without entering it); empty when it returns.
  virtual std::string parking_handler(uint32_t number) const = 0;
  // Enters exception `number`'s handler and returns when it has returned.
  // A tail-chained handler is entered the same way: the interrupted code's
  // state is the same, and the board counts the cycles between.
  virtual void run_handler(uint32_t number) = 0;
  // Where the processor is, for the "unsupported" message, when it knows.
  virtual std::optional<uint32_t> pc() const { return std::nullopt; }
  // Whether its instructions take board time (the ARM core with the chip's
  // timing): then even a firmware that only polls for input moves it.
  virtual bool takes_cycles() const { return false; }
  // PRIMASK, FAULTMASK and BASEPRI, when the processor keeps them (the ARM
  // core); the host build's code cannot write them, and the interrupt
  // controller's model keeps its PRIMASK.
  virtual std::optional<PriorityMasks> masks() const { return std::nullopt; }
  // Clears PRIMASK where masks() has it, as `cpsie i` does.
  virtual void clear_primask() {}

 protected:
  ~Processor() = default;
};

class Board {
 public:
  explicit Board(Processor& processor);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The board that the firmware's operations act on.
  static Board& current();
  // The same, or null while there is none.
  static Board* current_or_null();

  // --- Driver side ----------------------------------------------------------
  // The far end puts bytes on a link, back to back at the receiving UART's
  // rate, from now or after the bytes still arriving there.
  void send(Link link, const std::string& bytes) { send_at(link, now_, bytes); }
  // The same, but the first byte starts no earlier than `at`.
  void send_at(Link link, Cycles at, const std::string& bytes);
  // Lets `far_end` (or nobody, with nullptr) answer on the link; it must
  // outlive the board or be detached first. Its timed work does not keep the
  // board from being idle; the bytes it has sent do until they arrive.
  void attach(Link link, FarEnd* far_end) { uart_of(link).attach(far_end); }
  Stop run_until(Cycles t);
  Stop run_until_idle(Cycles limit);
  Cycles now() const { return now_; }
  const std::vector<Event>& events() const { return log_.events(); }
  // What the board put on the link's wire.
  const std::vector<Frame>& transmitted(Link link) const {
    return frames(link, Direction::FromBoard);
  }
  const std::vector<WireByte>& received(Link link) const { return uart_of(link).received(); }
  int overruns(Link link) const { return uart_of(link).overruns(); }
  // Every frame on the link's line in that direction, whether or not the
  // receiving side took it.
  const std::vector<Frame>& frames(Link link, Direction direction) const {
    return uart_of(link).frames(direction);
  }
  // Bytes the firmware's puts handed to the link's transmitter.
  size_t accepted(Link link) const { return uart_of(link).accepted(); }
  bool led() const { return led_; }
  const std::string& parked_in() const { return parked_in_; }
  // What made the processor fault, when it knows more than the hard fault
  // shows (a stack overflow on the ARM core); empty otherwise.
  const std::string& fault_cause() const { return fault_cause_; }
  // Where the processor parked, with that cause when there is one:
  // "FaultISR (stack overflow: ...)".
  std::string parked_report() const;
  // What the firmware did that the board does not model ("read at
  // 0x40000000 (pc 0x00000576)"), once the run has stopped on it; else empty.
  const std::string& unsupported_text() const { return unsupported_; }
  bool locked_up() const { return locked_up_; }
  const Processor& processor() const { return processor_; }

  // --- Debugger side ----------------------------------------------------------
  // The word of the register that holds `address`, as a read of it would
  // give it now, without the read's side effects: UARTDR shows the receive
  // FIFO's first byte and takes nothing, no poll is counted, no time passes.
  // None for a register the board does not model, or one of a module whose
  // clock is off (a read of it faults).
  std::optional<uint32_t> peek_register(uint32_t address) const;
  // A store of `size` bytes as the firmware's own (write_register), at the
  // present board time, taking no interrupt: one that it makes pending is
  // taken at the firmware's next operation. False, with nothing done, for
  // one that write_register would fault or stop the run on.
  bool poke_register(uint32_t address, uint32_t value, unsigned size);

  // --- Firmware side: the board operations ----------------------------------
  // The ROM's operations, named as in board/rom_ops.h's list.
  // CP10 and CP11 full access in CPACR, which floating-point instructions
  // need (datasheet, CPACR); the host's floating point runs regardless.
  void fpu_enable() { cpacr_ |= tm4c123::scs::kCpacrCp10Cp11Full; }
  // It sets FPCCR's ASPEN and LSPEN, which FPCCR has from reset on
  // (datasheet, FPCCR): the model keeps no FPCCR (an access to it is
  // unsupported), and the ARM core's exception entry and return behave as
  // with both set.
  void fpu_lazy_stacking_enable() {}
  void sysctl_clock_set(uint32_t config) { sysctl_.clock_set(config); }
  uint32_t sysctl_clock_get() const { return sysctl_.clock_hz(); }
  void sysctl_periph_enable(uint32_t id) { sysctl_.periph_enable(id); }
  void sysctl_delay(uint32_t count);  // also the driver library's SysCtlDelay
  void gpio_type_output(uint32_t port, uint8_t pins);
  void gpio_type_uart(uint32_t port, uint8_t pins);
  void uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format);
  void uart_int_enable(uint32_t base, uint32_t sources) { uart(base).enable_interrupts(sources); }
  uint32_t uart_int_status(uint32_t base, bool masked);
  void uart_int_clear(uint32_t base, uint32_t sources) {
    uart(base).clear_interrupts(sources, now_);
  }
  bool uart_chars_avail(uint32_t base);
  int32_t uart_get_nowait(uint32_t base) { return uart(base).take(now_); }
  bool uart_put_nowait(uint32_t base, uint8_t byte);
  void int_enable(uint32_t interrupt) { nvic_.enable(interrupt); }
  bool int_master_enable();
  void idle();
  // WFI: sleeps until an interrupt wakes the processor.
  void wait_for_interrupt();
  // A register access of `size` bytes (1, 2 or 4; the firmware's
  // register-level routines make words, a flashed image's loads and stores
  // any of them). A read of part of a register gives its part of the word.
  uint32_t read_register(uint32_t address, unsigned size = 4);
  void write_register(uint32_t address, uint32_t value, unsigned size = 4);
  // Faults when an access of `size` bytes at `address`, a peripheral's or
  // the system control space's, is unaligned.
  void check_alignment(uint32_t address, unsigned size);
  // Whether such an access is aligned.
  static bool aligned(uint32_t address, unsigned size) { return address % std::min(size, 4u) == 0; }

  // A fault the processor took (an access outside the memory map, an
  // undefined instruction): it ends in the hard fault's handler, or in
  // lockup where that cannot be taken.
  [[noreturn]] void fault();
  // The same fault, with its cause for the run's report.
  [[noreturn]] void fault(const std::string& cause);
  // The processor reached a loop that parks it for good (main's return).
  [[noreturn]] void park(const std::string& handler);
  // The firmware did what the board does not model: the run stops there
  // for good, with Stop::Unsupported (simboard/unsupported.h).
  [[noreturn]] void stop_unsupported(const std::string& what);
  // Whether the firmware's fiber is running, so that an operation can stop it.
  bool firmware_running() const { return firmware_running_; }
  // An exception the processor raised itself (a supervisor call); `cause`
  // is the fault's when it escalates.
  void exception(uint32_t number, const std::string& cause = {});
  // The processor lowered its masks between operations (`cpsie`, `msr`): an
  // interrupt they held off is taken now.
  void unmasked() { take_interrupts(); }

  // The processor's own cycles, the instructions it ran: board time moves by
  // them and interrupts that come due meanwhile are taken.
  void run_cycles(Cycles cycles) { spend(cycles); }
  // The board time at which something next happens: an event of the models,
  // or the end of the run the driver gave.
  Cycles horizon() const { return std::min(scheduler_.next_event(), limit_); }
  // Hands control back to the driver at the present board time, for a
  // processor whose code makes no board operations when a quit is asked.
  void hand_back() { yield_to_driver(Stop::Time); }

  // Every operation starts and ends here; interrupts are taken between
  // operations.
  void begin_op(const void* site) {
    ++op_serial_;
    op_site_ = site;
  }
  void end_op() { take_interrupts(); }

 private:
  enum class Wait { Input, Other };

  Uart& uart_of(Link link) { return uarts_[static_cast<int>(link)]; }
  const Uart& uart_of(Link link) const { return uarts_[static_cast<int>(link)]; }
  // The model whose registers hold an address, and the address's offset
  // in its block (the NVIC's models take the address itself).
  enum class Unit { None, SysCtl, Nvic, SystemControl, Cpacr, Gpio, Uart };
  struct Decoded {
    Unit unit;
    int index;  // the GPIO port or the UART
    uint32_t offset;
  };
  static Decoded decode(uint32_t address);

  Uart& uart(uint32_t base);
  int gpio_port(uint32_t port);
  void update_led();
  uint32_t read_word(uint32_t address);
  // A store through the decode: what it refuses, it refuses before acting.
  Refused store(uint32_t address, uint32_t value, unsigned size);
  void step_toward(Cycles deadline);
  void spend(Cycles cycles);
  void wait_for_event(Wait wait);
  bool polled(uint32_t op, uint32_t base, uint32_t result);
  PriorityMasks masks() const;
  uint32_t pending_interrupt() const;
  void take_interrupts();
  void take_exception(uint32_t number);
  uint32_t exception_return();
  [[noreturn]] void lockup();

  // Control between the driver and the firmware's fiber.
  static void firmware_body(void* context);
  Stop resume_firmware();
  void yield_to_driver(Stop why);

  Processor& processor_;
  Cycles now_ = 0;
  EventLog log_;
  SysCtl sysctl_;
  Gpio gpio_{sysctl_};
  std::array<Uart, 2> uarts_{Uart(Link::Operator, *this, sysctl_, gpio_, log_),
                             Uart(Link::Sensor, *this, sysctl_, gpio_, log_)};
  Nvic nvic_;
  Scheduler scheduler_{{uarts_.data(), uarts_.data() + 1}};
  bool led_ = false;
  std::string parked_in_;
  std::string fault_cause_;
  std::string unsupported_;
  bool locked_up_ = false;
  uint64_t exceptions_taken_ = 0;
  uint32_t cpacr_ = 0;  // CPACR: no coprocessor access after reset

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
  bool firmware_running_ = false;
  FirmwareFiber firmware_{&Board::firmware_body, this};
};

}  // namespace sim
