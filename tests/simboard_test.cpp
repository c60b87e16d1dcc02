// The simulated board's own semantics, wherever a fault in the model would
// hide a fault of the firmware: an unset UART, the receive FIFO's overrun,
// the UART's causes through interrupts and polls (the line's own rules are
// tests/uart_line_test.cpp's, on both models), re-entry of a pending
// interrupt, exception return and tail-chaining, pins that are not routed,
// parked handlers, time.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/phase.h"
#include "board/board.h"
#include "board/tm4c123_registers.h"
#include "simboard/session.h"
#include "tests/probe_programs.h"

using namespace sim;

namespace {

constexpr Cycles kFrame115200 = 1390;  // 10 bits of 139 cycles (IBRD 8, FBRD 44)
constexpr Cycles kTimeout115200 = Cycles{32} * 139;

// The probe's inputs, and what its programs read back.
void set_args(Session& s, const std::vector<uint32_t>& values) {
  volatile uint32_t* a = &s.global<uint32_t>("probe_args");
  for (const uint32_t v : values) *a++ = v;
}
uint32_t probe_word(const Session& s, int i) { return (&s.global<uint32_t>("probe_words"))[i]; }
std::vector<Cycles> led_on_times(const Session& s) {
  std::vector<Cycles> times;
  for (const Event& e : s.board().events())
    if (e.kind == Event::Kind::LedOn) times.push_back(e.at);
  return times;
}

class SimBoard : public ::testing::Test {
 protected:
  Session s{"probe"};

  void start(ProbeProgram program) { s.global<int>("probe_program") = static_cast<int>(program); }
  int accepted() const { return s.flag("probe_accepted"); }
  int entries() const { return s.flag("probe_entries"); }
  void args(const std::vector<uint32_t>& values) { set_args(s, values); }
  uint32_t word(int i) const { return probe_word(s, i); }
};

TEST_F(SimBoard, UnroutedTransmitPinIsSilentAndUnconfiguredUartNeverSends) {
  start(ProbeProgram::kTransmitPinNotRouted);
  s.run_until_idle();
  EXPECT_EQ(accepted(), 3);  // the transmitter runs, into a pin that is not its own
  EXPECT_EQ(s.output(Link::Operator), "");
}

TEST_F(SimBoard, UartThatIsNotConfiguredHoldsOneByteAndSendsNothing) {
  start(ProbeProgram::kRoutedNeverConfigured);
  s.run_until_idle();
  EXPECT_EQ(accepted(), 1);
  EXPECT_EQ(s.output(Link::Operator), "");
  s.send(Link::Operator, "z");
  s.run_until_idle();
  EXPECT_TRUE(s.board().received(Link::Operator).empty());
}

TEST_F(SimBoard, ReceiveFifoOverrunsAfterSixteenBytes) {
  s.global<int>("probe_handler_clears") = 0;
  start(ProbeProgram::kBringUpThenBurst);  // no receive interrupt enabled: nothing reads
  s.run_until_idle();
  s.send(Link::Operator, std::string(20, 'r'));
  s.run_until_idle();
  EXPECT_EQ(s.board().received(Link::Operator).size(), 16u);
  EXPECT_EQ(s.board().overruns(Link::Operator), 4);
}

TEST_F(SimBoard, PendingInterruptReentersTheHandlerAndTimeStillPasses) {
  s.global<int>("probe_handler_clears") = 0;
  start(ProbeProgram::kReceiveInterrupts);
  s.run_until_idle();
  s.send(Link::Operator, "k");
  EXPECT_EQ(s.run_until_idle(seconds(0.01)), Stop::Time);
  EXPECT_EQ(s.now(), seconds(0.01));
  EXPECT_GT(entries(), 1000);
}

TEST_F(SimBoard, InterruptBreaksIntoADelayAtItsCauseAndTheDelayStillRunsInFull) {
  s.global<int>("probe_handler_reads") = 1;
  start(ProbeProgram::kReceiveInterrupts);
  s.run_until_idle();
  const Cycles began = s.now();
  s.send(Link::Operator, "12345678");
  start(ProbeProgram::kDelayAnInterruptBreaks);  // a 1 s delay
  s.run_until_idle();
  ASSERT_EQ(entries(), 1);
  EXPECT_EQ(led_on_times(s).at(0), began + 8 * kFrame115200 + Nvic::kEntryCycles);
  EXPECT_GE(s.now(), began + 16'000'000);
}

// Two keys, each taken at its receive time-out by a handler that reads it
// and then spends 9,000 cycles; the second key's time-out rises `rises`
// cycles after the first handler's return. Pending at the return, or rising
// before its 10 cycles of unstacking are done, it is tail-chained: its
// handler starts 6 cycles after the return, or after it rose. From the
// return's end on it is a new entry, 12 cycles after it rose. The second
// handler's plain return takes 10 cycles, and then the board is idle.
TEST(SimBoardExceptions, InterruptPendingAtOrDuringAReturnIsTailChained) {
  constexpr uint32_t kDelayCounts = 3000;
  constexpr Cycles kHandler = Cycles{3} * kDelayCounts;  // from a handler's entry to its return
  struct Case {
    int rises;           // the second time-out, in cycles after the first return
    int second_handler;  // the second handler's first instruction, after that return
  };
  const Case cases[] = {{-1, 6}, {0, 6}, {1, 7}, {9, 15}, {10, 22}, {11, 23}};
  for (const Case& c : cases) {
    Session s("probe");
    s.global<uint32_t>("probe_handler_delay") = kDelayCounts;
    s.global<int>("probe_handler_reads") = 1;
    s.global<int>("probe_program") = static_cast<int>(ProbeProgram::kReceiveInterrupts);
    s.run_until_idle();
    const Cycles sent = s.now();
    const Cycles first_entry = sent + kFrame115200 + kTimeout115200 + Nvic::kEntryCycles;
    const Cycles first_return = first_entry + kHandler;
    const auto after_return = [&](int cycles) {
      return static_cast<Cycles>(static_cast<int64_t>(first_return) + cycles);
    };
    s.send(Link::Operator, "k");
    s.board().send_at(Link::Operator, after_return(c.rises) - kTimeout115200 - kFrame115200, "m");
    ASSERT_EQ(s.run_until_idle(), Stop::Idle);
    ASSERT_EQ(s.flag("probe_entries"), 2) << c.rises;
    const std::vector<Cycles> entries = led_on_times(s);
    EXPECT_EQ(entries.at(0), first_entry) << c.rises;
    EXPECT_EQ(entries.at(1), after_return(c.second_handler)) << c.rises;
    EXPECT_EQ(s.now(), entries.at(1) + kHandler + Nvic::kReturnCycles) << c.rises;
  }
}

TEST_F(SimBoard, PollJumpsToTheEventThatChangesTheStatus) {
  start(ProbeProgram::kPollThenMarkLed);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);  // a poll with nothing to come is idle
  const Cycles sent = s.now();
  s.send(Link::Operator, "p");
  s.run_until_idle();
  EXPECT_EQ(s.flag("probe_polled"), 0x40);
  EXPECT_EQ(led_on_times(s).at(0), sent + kFrame115200 + kTimeout115200);
}

TEST_F(SimBoard, LedChangesOnlyOnceItsPinIsAnOutput) {
  start(ProbeProgram::kLedBeforeAndAfterOutput);
  s.run_until_idle();
  EXPECT_EQ(led_on_times(s).size(), 1u);
}

TEST_F(SimBoard, PortWithoutClockFaultsAndParksInFaultHandler) {
  start(ProbeProgram::kPortWithClockOff);
  EXPECT_EQ(s.run_until_idle(), Stop::Parked);
  EXPECT_EQ(s.board().parked_in(), "FaultISR");
  EXPECT_EQ(s.run_until_idle(), Stop::Parked);
}

TEST_F(SimBoard, InterruptBoundToTheDefaultHandlerParksTheProcessor) {
  start(ProbeProgram::kSensorLinkDefaultHandler);
  s.run_until_idle();
  s.send(Link::Sensor, "s");
  EXPECT_EQ(s.run_until_idle(), Stop::Parked);
  EXPECT_EQ(s.board().parked_in(), "IntDefaultHandler");
  EXPECT_EQ(s.board().events().back().kind, Event::Kind::Halt);
}

TEST_F(SimBoard, PutThatCanNeverSucceedRunsToTheTimeLimitNotToIdle) {
  start(ProbeProgram::kPutToAStoppedTransmitter);
  EXPECT_EQ(s.run_until_idle(seconds(2)), Stop::Time);
  EXPECT_EQ(s.now(), seconds(2));
}

// --- The chip's register-level routines, run on the board's registers --------------

// GPIOPinConfigure changes only its pin's 4-bit GPIOPCTL field, whatever the
// port held before.
TEST_F(SimBoard, PinConfigureWritesOnlyItsPinsFieldOfThePinMux) {
  struct Case {
    uint32_t port, seed, first, second, pctl;
  };
  const Case cases[] = {
      {board::kPortA, 0x00000000, board::kPinPA0U0Rx, board::kPinPA1U0Tx, 0x00000011},
      {board::kPortA, 0xFEDCBA98, board::kPinPA0U0Rx, board::kPinPA1U0Tx, 0xFEDCBA11},
      {board::kPortA, 0xFFFFFFFF, board::kPinPA1U0Tx, board::kPinPA0U0Rx, 0xFFFFFF11},
      {board::kPortC, 0xFFFFFFFF, board::kPinPC4U1Rx, board::kPinPC5U1Tx, 0xFF22FFFF},
      {board::kPortC, 0x12345678, board::kPinPC5U1Tx, board::kPinPC5U1Tx, 0x12245678},
  };
  for (const Case& c : cases) {
    args({c.port, c.seed, 2, c.first, c.second});
    start(ProbeProgram::kPinMuxReadBack);
    ASSERT_EQ(s.run_until_idle(), Stop::Idle);
    EXPECT_EQ(word(0), c.pctl) << std::hex << c.port << " seeded " << c.seed;
  }
}

// The operator link's pins serve the UART only with function 1 in their own
// GPIOPCTL fields: a pin-mux code with another function leaves its pin to
// something else, so nothing reaches the wire, or nothing is received.
TEST(SimBoardPinMux, LinkPinsServeTheUartOnlyWithTheirOwnFunction) {
  struct Case {
    uint32_t rx, tx;
    const char* output;
    size_t received;
  };
  const Case cases[] = {
      {board::kPinPA0U0Rx, board::kPinPA1U0Tx, "AB", 1},
      {board::kPinPA0U0Rx, tm4c123::pin_mux(0, 1, 2), "", 1},
      {board::kPinPA0U0Rx, tm4c123::pin_mux(0, 1, 0), "", 1},
      {tm4c123::pin_mux(0, 0, 2), board::kPinPA1U0Tx, "AB", 0},
  };
  for (const Case& c : cases) {
    Session s{"probe"};
    set_args(s, {c.rx, c.tx});
    s.global<int>("probe_program") = static_cast<int>(ProbeProgram::kPinMuxCodesThenPuts);
    s.run_until_idle();
    EXPECT_EQ(s.flag("probe_accepted"), 2);
    EXPECT_EQ(s.output(Link::Operator), c.output) << std::hex << c.rx << " " << c.tx;
    s.send(Link::Operator, "z");
    s.run_until_idle();
    EXPECT_EQ(s.board().received(Link::Operator).size(), c.received)
        << std::hex << c.rx << " " << c.tx;
  }
}

// GPIOPinWrite's pins select, through GPIODATA's address mask, the only bits a
// write changes; the LED follows PF2 alone.
TEST_F(SimBoard, PinWriteChangesOnlyThePinsItsAddressSelects) {
  struct Step {
    uint32_t pins, value, data;
  };
  const Step steps[] = {
      {0x04, 0xFF, 0x0E},  // PF2 on, PF1 and PF3 as seeded
      {0x02, 0x00, 0x0C},  // PF1 off, PF2 stays on
      {0xFB, 0x00, 0x04},  // every pin but PF2 off
      {0x04, 0x00, 0x00},  // PF2 off
      {0xFB, 0xFF, 0xFB},  // every pin but PF2 on
      {0x0C, 0x04, 0xF7},  // PF2 on, PF3 off
  };
  std::vector<uint32_t> in{0x0A, std::size(steps)};
  for (const Step& st : steps) {
    in.push_back(st.pins);
    in.push_back(st.value);
  }
  args(in);
  start(ProbeProgram::kPortFWritesReadBack);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  std::vector<Event::Kind> expected;
  bool led = false;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(word(static_cast<int>(i)), steps[i].data) << "step " << i;
    const bool on = (steps[i].data & board::kActivityLed) != 0;
    if (on != led) expected.push_back(on ? Event::Kind::LedOn : Event::Kind::LedOff);
    led = on;
  }
  std::vector<Event::Kind> seen;
  for (const Event& e : s.board().events())
    if (e.kind == Event::Kind::LedOn || e.kind == Event::Kind::LedOff) seen.push_back(e.kind);
  EXPECT_EQ(seen, expected);
}

// Reset leaves the precision internal oscillator as the system clock (RCC
// 0x078E3AD1: OSCSRC 1, BYPASS set, USESYSDIV clear, XTAL 0x0B); the clock
// word selects the 16 MHz crystal; an RCC2 word without USERCC2 changes
// nothing, here one that would select the 30 kHz oscillator (OSCSRC2 3).
TEST_F(SimBoard, ClockGetReadsSixteenMegahertzAtResetAndAfterTheClockWord) {
  args({0x07C06830});
  start(ProbeProgram::kSystemClockWords);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(word(i), 16'000'000u) << i;
}

// A byte waits past the time-out with the receive sources masked: the raw
// status has the time-out, the masked status nothing until they are unmasked.
TEST_F(SimBoard, IntStatusMaskedShowsOnlyTheEnabledSourcesOfTheRaw) {
  start(ProbeProgram::kStatusBeforeAndAfterUnmask);
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);  // the raw poll waits for input
  s.send(Link::Operator, "t");
  ASSERT_EQ(s.run_until_idle(), Stop::Idle);
  EXPECT_EQ(word(0), board::kUartIntReceiveTimeout);
  EXPECT_EQ(word(1), 0u);
  EXPECT_EQ(word(2), board::kUartIntReceiveTimeout);
  EXPECT_EQ(word(3), board::kUartIntReceiveTimeout);
}

// --- Register accesses of any size -------------------------------------------------

// Firmware of the test's own, on a board of its own: UART0's clock on, then
// the test's accesses, then idle. Its hard fault's handler parks in FaultISR,
// or, with `handler_faults`, faults in turn.
class Accesses final : public Processor {
 public:
  Accesses(std::function<void(Board&)> accesses, bool handler_faults)
      : accesses_(std::move(accesses)), handler_faults_(handler_faults) {}
  void run() override {
    Board& b = Board::current();
    b.write_register(tm4c123::sysctl::kRcgcUart, 1);
    accesses_(b);
    for (;;) b.idle();
  }
  std::string parking_handler(uint32_t number) const override {
    return number == tm4c123::kHardFault && !handler_faults_ ? "FaultISR" : "";
  }
  void run_handler(uint32_t /*number*/) override { Board::current().fault(); }

 private:
  std::function<void(Board&)> accesses_;
  bool handler_faults_;
};

// How a run of the accesses ended: "idle", "parked in HANDLER", "lockup" or
// "unsupported WHAT".
std::string ending(const std::function<void(Board&)>& accesses, bool handler_faults = false) {
  Accesses cpu(accesses, handler_faults);
  Board board(cpu);
  switch (board.run_until(seconds(1))) {
    case Stop::Parked:
      return "parked in " + board.parked_in();
    case Stop::Unsupported:
      return "unsupported " + board.unsupported_text();
    case Stop::Lockup:
      return "lockup";
    default:
      return "idle";
  }
}

constexpr uint32_t kUart0 = board::kOperatorLink;

// Unaligned accesses fault, as to Device memory; part-word stores other than
// to a UART's data register, and registers the board does not model, stop
// the run there and name the access's own address.
TEST(SimBoardAccess, EachAccessEndsAsTheChipWouldOrNamesWhatIsNotModelled) {
  const struct {
    const char* what;
    std::function<void(Board&)> accesses;
    bool handler_faults;
    const char* ending;
  } cases[] = {
      {"a register not modelled", [](Board& b) { b.read_register(0x40000000); }, false,
       "unsupported read at 0x40000000"},
      {"a byte of one, at its own address", [](Board& b) { b.read_register(kUart0 + 0x005, 1); },
       false, "unsupported UART read at 0x4000C005"},
      {"a halfword store to the interrupt mask",
       [](Board& b) { b.write_register(kUart0 + tm4c123::uart::kIm, 0x50, 2); }, false,
       "unsupported halfword write at 0x4000C038"},
      {"a byte store to the data register's second byte",
       [](Board& b) { b.write_register(kUart0 + 1, 'A', 1); }, false,
       "unsupported byte write at 0x4000C001"},
      {"an unaligned word read", [](Board& b) { b.read_register(kUart0 + 2); }, false,
       "parked in FaultISR"},
      {"an unaligned halfword store to the data register",
       [](Board& b) { b.write_register(kUart0 + 1, 'A', 2); }, false, "parked in FaultISR"},
      {"an unaligned read with a hard fault handler that faults",
       [](Board& b) { b.read_register(kUart0 + 1, 2); }, true, "lockup"},
      {"ICSR's bits but PendSV's set and clear",
       [](Board& b) { b.write_register(tm4c123::scs::kIcsr, 1u << 31); }, false,
       "unsupported system control block write at 0xE000ED04"},
      {"a read of ICSR", [](Board& b) { b.read_register(tm4c123::scs::kIcsr); }, false,
       "unsupported system control block read at 0xE000ED04"},
      {"the data register by byte and halfword",
       [](Board& b) {
         b.write_register(kUart0, 'B', 1);
         b.write_register(kUart0, 0x2148, 2);
       },
       false, "idle"},
  };
  for (const auto& c : cases) EXPECT_EQ(ending(c.accesses, c.handler_faults), c.ending) << c.what;
}

// SHPR2 and SHPR3 keep bits 7:5 of SVCall's, PendSV's and SysTick's
// priorities; their other bits read as zero.
TEST(SimBoardAccess, SystemHandlerPrioritiesKeepTheImplementedBits) {
  std::vector<uint32_t> seen;
  EXPECT_EQ(ending([&seen](Board& b) {
              b.write_register(tm4c123::scs::kShpr2, 0xFFFFFFFF);
              b.write_register(tm4c123::scs::kShpr3, 0xFFFFFFFF);
              seen = {b.read_register(tm4c123::scs::kShpr2), b.read_register(tm4c123::scs::kShpr3)};
            }),
            "idle");
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xE0000000, 0xE0E00000}));
}

// A load of part of a register gives that part of its word: UARTFR of an
// idle UART is 0x90, TXFE and RXFE.
TEST(SimBoardAccess, PartOfARegisterReadsAsThatPartOfItsWord) {
  std::vector<uint32_t> seen;
  EXPECT_EQ(
      ending([&seen](Board& b) {
        const uint32_t fr = kUart0 + tm4c123::uart::kFr;
        for (const auto& [at, size] : {std::pair{fr, 1u}, {fr + 1, 1u}, {fr, 2u}, {fr + 2, 2u}})
          seen.push_back(b.read_register(at, size));
        seen.push_back(b.read_register(fr));
      }),
      "idle");
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x90, 0, 0x90, 0, 0x90}));
}

// --- A debugger's view of the registers --------------------------------------------

namespace uart = tm4c123::uart;
namespace gpio = tm4c123::gpio;
constexpr uint32_t kLedData = tm4c123::kGpioPortF + (board::kActivityLed << gpio::kDataMaskShift);

// UART0 on PA0/PA1 at 115200 8N1 with its receive sources unmasked, UART1's
// interrupt enabled (its clock is off, so it never comes), the LED lit,
// the FPU on: each kind of register the board models holds a value of its
// own.
void bring_up(Board& b) {
  b.write_register(tm4c123::sysctl::kRcgcGpio, 0x21);  // ports A and F
  b.gpio_type_uart(tm4c123::kGpioPortA, 0x03);
  b.write_register(tm4c123::kGpioPortA + gpio::kPctl, 0x11);
  b.uart_config_set(kUart0, 16'000'000, 115200, board::kFormat8N1);
  b.write_register(kUart0 + uart::kIm, board::kUartIntReceiveSources);
  b.write_register(tm4c123::scs::kNvicIser0, 1u << (tm4c123::kUart1Exception - 16));
  b.fpu_enable();
  b.gpio_type_output(tm4c123::kGpioPortF, board::kActivityLed);
  b.write_register(kLedData, board::kActivityLed);
}

// Each register the board models, peeked from the firmware's side once 'k'
// has waited past the receive time-out, and then read: a peek gives what the
// read then gives, and takes nothing (UARTDR, read last, still has the byte).
// Registers the board does not model, and those of a module whose clock is
// off, give none; no peek moves board time.
TEST(SimBoardAccess, APeekGivesWhatAReadGivesAndTakesNothing) {
  const struct {
    uint32_t address, value;
  } registers[] = {
      {tm4c123::sysctl::kRcc, tm4c123::sysctl::kRccReset},
      {tm4c123::sysctl::kRcc2, tm4c123::sysctl::kRcc2Reset},
      {tm4c123::sysctl::kRcgcGpio, 0x21},
      {tm4c123::sysctl::kPrBase + 0x08, 0x21},  // PRGPIO
      {tm4c123::sysctl::kRcgcUart, 0x01},
      {tm4c123::sysctl::kPrBase + 0x18, 0x01},  // PRUART
      {tm4c123::scs::kNvicIser0, 0x40},
      {tm4c123::scs::kNvicIcer0, 0x40},
      {tm4c123::scs::kCpacr, tm4c123::scs::kCpacrCp10Cp11Full},
      {tm4c123::kGpioPortA + gpio::kAfsel, 0x03},
      {tm4c123::kGpioPortA + gpio::kDen, 0x03},
      {tm4c123::kGpioPortA + gpio::kPctl, 0x11},
      {tm4c123::kGpioPortF + gpio::kDir, board::kActivityLed},
      {tm4c123::kGpioPortF + 0x3FC, board::kActivityLed},  // all 8 pins' data
      {tm4c123::kGpioPortF + 0x3F8, board::kActivityLed},  // all but PF0
      {kLedData - 4, 0},                                   // PF0 and PF1 only
      {kUart0 + uart::kFr, uart::kFrTxfe},
      {kUart0 + uart::kIbrd, 8},
      {kUart0 + uart::kFbrd, 44},
      {kUart0 + uart::kLcrh, board::kFormat8N1 | uart::kLcrhFen},
      {kUart0 + uart::kCtl, uart::kCtlUarten | uart::kCtlTxe | uart::kCtlRxe},
      {kUart0 + uart::kIm, board::kUartIntReceiveSources},
      {kUart0 + uart::kRis, board::kUartIntReceiveTimeout},
      {kUart0 + uart::kMis, board::kUartIntReceiveTimeout},
      {kUart0 + uart::kDr, 'k'},
  };
  const uint32_t unknown[] = {
      0x40000000,                      // not a modelled block
      kUart0 + 0x004,                  // UARTRSR
      tm4c123::scs::kNvicIser0 + 4,    // ISER1
      0xE000ED00,                      // CPUID
      0x400053FC,                      // port B's data: its clock is off
      board::kSensorLink + uart::kFr,  // UART1: its clock is off
  };
  std::vector<std::optional<uint32_t>> peeked, unknown_peeked;
  std::vector<uint32_t> read;
  std::optional<uint32_t> dr_after, fr_after;
  Cycles peeks_began = 0, peeks_ended = 0;
  Accesses cpu(
      [&](Board& b) {
        bring_up(b);
        b.sysctl_delay(3000);  // 9000 cycles: the byte's frame and the time-out
        peeks_began = b.now();
        for (const auto& r : registers) peeked.push_back(b.peek_register(r.address));
        for (const uint32_t a : unknown) unknown_peeked.push_back(b.peek_register(a));
        peeks_ended = b.now();
        for (const auto& r : registers) read.push_back(b.read_register(r.address));
        dr_after = b.peek_register(kUart0 + uart::kDr);
        fr_after = b.peek_register(kUart0 + uart::kFr);
      },
      false);
  Board board(cpu);
  board.send(Link::Operator, "k");
  EXPECT_EQ(board.run_until(seconds(1)), Stop::Time) << board.unsupported_text();
  ASSERT_EQ(read.size(), std::size(registers));
  for (size_t i = 0; i < std::size(registers); ++i) {
    EXPECT_EQ(peeked[i], registers[i].value) << std::hex << registers[i].address;
    EXPECT_EQ(read[i], registers[i].value) << std::hex << registers[i].address;
  }
  for (size_t i = 0; i < std::size(unknown); ++i)
    EXPECT_EQ(unknown_peeked[i], std::nullopt) << std::hex << unknown[i];
  EXPECT_EQ(peeks_ended, peeks_began);
  // The read took the byte: the FIFO is empty.
  EXPECT_EQ(dr_after, 0u);
  EXPECT_EQ(fr_after, uart::kFrTxfe | uart::kFrRxfe);
}

// A debugger's store is the firmware's own, made from the driver's side
// between runs: a byte to UARTDR goes out on the link, the LED's data
// turns it off. What write_register would fault or stop the run on is
// refused with nothing changed, and the run goes on.
TEST(SimBoardAccess, APokeStoresAsTheFirmwareDoesAndRefusesWithoutStoppingTheRun) {
  Accesses cpu(bring_up, false);
  Board board(cpu);
  ASSERT_EQ(board.run_until(seconds(1)), Stop::Time);
  ASSERT_TRUE(board.led());
  const struct {
    const char* what;
    uint32_t address, value;
    unsigned size;
  } refused[] = {
      {"a register not modelled", 0x40000000, 0, 4},
      {"a halfword to the interrupt mask", kUart0 + uart::kIm, 0, 2},
      {"a byte to the data register's second byte", kUart0 + 1, 'A', 1},
      {"an unaligned word", kUart0 + uart::kIm + 2, 0, 4},
      {"a clock word the board does not model", tm4c123::sysctl::kRcc, 0, 4},
      {"RCC2 with USERCC2", tm4c123::sysctl::kRcc2, tm4c123::sysctl::kRcc2Usercc2, 4},
      {"port B's data, its clock off", 0x400053FC, 0xFF, 4},
      {"UART1's data, its clock off", board::kSensorLink + uart::kDr, 'A', 4},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(board.poke_register(r.address, r.value, r.size)) << r.what;
  EXPECT_EQ(board.peek_register(kUart0 + uart::kIm), board::kUartIntReceiveSources);
  EXPECT_EQ(board.peek_register(tm4c123::sysctl::kRcc), tm4c123::sysctl::kRccReset);
  EXPECT_EQ(board.peek_register(tm4c123::sysctl::kRcc2), tm4c123::sysctl::kRcc2Reset);
  const Cycles at = board.now();
  EXPECT_TRUE(board.poke_register(kUart0 + uart::kDr, 'A', 1));
  EXPECT_TRUE(board.poke_register(kLedData, 0, 4));
  EXPECT_EQ(board.now(), at);
  EXPECT_FALSE(board.led());
  EXPECT_EQ(board.run_until(seconds(2)), Stop::Time) << board.unsupported_text();
  ASSERT_EQ(board.transmitted(Link::Operator).size(), 1u);
  EXPECT_EQ(board.transmitted(Link::Operator)[0].byte, 'A');
  EXPECT_EQ(board.transmitted(Link::Operator)[0].start, at);
}

TEST(SimSession, EverySessionStartsFromTheResetState) {
  {
    Session first("probe");
    first.global<int>("probe_entries") = 7;
    first.global<int>("probe_program") = static_cast<int>(ProbeProgram::kBringUpThenBurst);
    first.run_until_idle();
  }
  Session second("probe");
  EXPECT_EQ(second.flag("probe_entries"), 0);
  EXPECT_EQ(second.flag("probe_accepted"), 0);
  EXPECT_EQ(second.output(Link::Operator), "");
  EXPECT_EQ(second.now(), 0u);
}

// A loaded image put back to reset: zeroed and initialised data alike, with
// no trace of the session before.
TEST(SimSession, RestoredImageStartsFromTheResetState) {
  Image image("quellor");
  std::string fresh;
  for (int round = 0; round < 2; ++round) {
    Session s(image);
    EXPECT_EQ(s.flag("ready"), phase::kStartUp) << round;
    EXPECT_EQ(s.flag("x"), 17) << round;
    EXPECT_EQ(s.bytes("test", 20), std::string(20, '\0')) << round;
    s.run_until_idle();
    s.send(Link::Operator, "k");
    s.run_until_idle();
    s.send(Link::Operator, "123456789\r");
    s.run_until_idle();
    if (round == 0) fresh = s.output(Link::Operator);
    EXPECT_EQ(s.output(Link::Operator), fresh) << round;
    s.global<int>("x") = 5;
  }
}

}  // namespace
