// The QEMU variant's API table: register-level routines of our own in the
// groups and slots of the boot ROM's table that the firmware calls, linked at
// rom_api_table in place of the ROM's address (board/chip/rom_ops.cpp).
//
// QEMU's lm3s6965evb has no ROM, so each image's QEMU variant links this
// table; every other object is the chip image's. The routines are written
// from the TM4C123 datasheet and would run on the chip too. Where QEMU's
// models lack what the firmware relies on (see the notes at each routine),
// the gap is worked around here and nowhere else. UARTIntStatus, which the
// chip's driver-library backend reads straight from UARTMIS/UARTRIS, is
// defined here as well, with the same view of the receive time-out.
// The register facts are board/tm4c123_registers.h's; QEMU's UART model
// (a PL011) has its registers at the same offsets.
#include <cstddef>
#include <cstdint>

#include "board/board.h"
#include "board/rom_ops.h"
#include "board/tm4c123_registers.h"

using namespace tm4c123;

namespace {

volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// Waits of the chip that QEMU cannot satisfy: its system control never sets
// MOSCPUPRIS, and reads the PR* peripheral-ready registers as 0. So each wait
// has a bound. On the chip the condition comes true well within it (tens of
// milliseconds of reads for an oscillator or the PLL; a peripheral is ready a
// few clocks after its clock gate opens); under QEMU the bound ends the wait.
constexpr uint32_t kClockWaitReads = 200'000;
constexpr uint32_t kReadyWaitReads = 16;

bool wait_for(uint32_t address, uint32_t mask, uint32_t reads) {
  for (uint32_t n = 0; n < reads; ++n) {
    if ((reg(address) & mask) != 0) return true;
  }
  return false;
}

}  // namespace

extern "C" uint32_t qemu_uart_int_status(uint32_t base, bool masked);

// The receive causes as the runner (qemurunner/phqemu) models them. QEMU's UART
// has no receive time-out and raises its receive cause at the first byte
// (the chip: at the trigger level, half full), and its line has no timing.
// So in a scripted run the runner delivers each byte at its time on the line
// and keeps the causes itself: the time-out 32 bit periods after the last
// arrival, read or time-out clear, the receive cause at the trigger level.
// It writes them to qemu_uart_ris, reads the firmware's mask from
// qemu_uart_im (QEMU's own mask stays 0, so QEMU's UART never interrupts),
// and keeps the link's interrupt pending while (ris & im) != 0. The routines
// tell it of each read, clear and mask change through qemu_uart_receive_event,
// where it stops. qemu_runner_models_receive, in flash, is 0 in the image;
// the runner sets it to 1 through the gdb stub. Left 0 (an interactive run),
// the routines fall back to the view below, from QEMU's registers alone.
// The compiler takes a const volatile object for data (a writable section,
// in RAM), so the word is a plain const one, in .rodata, and modelled()
// reads it with a volatile access: each read takes what flash holds.
extern "C" {
[[gnu::used]] extern const uint32_t qemu_runner_models_receive = 0;
// Tells the runner that the bounded waits are left out while it models the
// links (it then sets no breakpoints around them); read by waits_left_out,
// so that the linker keeps it.
extern const volatile uint32_t qemu_runner_waits_left_out = 1;
volatile uint32_t qemu_uart_ris[2];  // per link: kUartIntReceive, kUartIntReceiveTimeout
volatile uint32_t qemu_uart_im[2];

// r0 the UART, r1 the sources cleared, r2 whether a byte was read.
// The relocation keeps qemu_runner_request, which nothing calls, in the image.
[[gnu::noinline]] void qemu_uart_receive_event(uint32_t base, uint32_t cleared, bool read) {
  asm volatile(".reloc ., R_ARM_NONE, qemu_runner_request"
               :
               : "r"(base), "r"(cleared), "r"(read)
               : "memory");
}

// r0 the UART, about to take a byte to send: QEMU's transmitter sends at
// once, so the runner keeps the chip's 16-byte FIFO and line rate, and lets
// board time pass at qemu_uart_transmit_stop while that FIFO is full. So
// that it need not stop at every byte, the runner leaves in
// qemu_runner_tx_allowance how many bytes each link's FIFO takes at once;
// only a byte beyond those goes on to the stop. Written in assembly with no
// stack and two scratch registers, so that its callers keep their frames as
// with an empty hook. UART1's base is UART0's with bit 12 set.
volatile uint32_t qemu_runner_tx_allowance[2];  // per link
static_assert(board::kOperatorLink == kUart0 && board::kSensorLink == (kUart0 | 0x1000),
              "the link qemu_uart_transmit_event tells by bit 12");

[[gnu::noinline]] void qemu_uart_transmit_event(uint32_t base) {
  register uint32_t r0 asm("r0") = base;
  asm volatile(
      "ldr r12, =qemu_runner_tx_allowance\n"
      "tst r0, #0x1000\n"
      "it ne\n"
      "addne r12, r12, #4\n"
      "ldr r2, [r12]\n"
      "cbz r2, 1f\n"
      "subs r2, r2, #1\n"
      "str r2, [r12]\n"
      "bx lr\n"
      "1:\n"
      ".global qemu_uart_transmit_stop\n"
      ".type qemu_uart_transmit_stop, %%function\n"
      "qemu_uart_transmit_stop:\n"
      "bx lr\n"
      ".ltorg\n"
      :
      : "r"(r0)
      : "r2", "r12", "cc", "memory");
}

// The gdb stub cannot write QEMU's device registers (its writes reach only
// RAM and flash), so the runner has the processor do it: it sets the words
// below and points pc at qemu_runner_request, which withdraws and raises the
// links' interrupt requests in the NVIC and returns to where the processor
// was, every register and flag as they were.
volatile uint32_t qemu_runner_resume_pc;  // with the Thumb bit
volatile uint32_t qemu_runner_pend;       // ISPR0 bits to set
volatile uint32_t qemu_runner_unpend;     // ICPR0 bits to set
}

asm(R"(
  .section .text.qemu_runner_request, "ax", %progbits
  .global qemu_runner_request
  .type qemu_runner_request, %function
  .thumb_func
qemu_runner_request:
  sub sp, sp, #4
  push {r0, r1}
  ldr r0, =qemu_runner_resume_pc
  ldr r0, [r0]
  str r0, [sp, #8]
  ldr r0, =qemu_runner_unpend
  ldr r1, [r0]
  ldr r0, =0xE000E280
  str r1, [r0]
  ldr r0, =qemu_runner_pend
  ldr r1, [r0]
  ldr r0, =0xE000E200
  str r1, [r0]
  pop {r0, r1}
  pop {pc}
  .ltorg
  .size qemu_runner_request, . - qemu_runner_request
)");
static_assert(scs::kNvicIcpr0 == 0xE000E280 && scs::kNvicIspr0 == 0xE000E200,
              "the NVIC addresses qemu_runner_request writes");

namespace {

bool modelled() {
  const volatile uint32_t& models_receive = qemu_runner_models_receive;
  return models_receive != 0;
}

// The bounded waits below take no board time on the simulated board, and a
// scripted run's runner takes none for them either: with the runner there
// they are left out, so that it need not stop around them.
bool waits_left_out() { return modelled() && qemu_runner_waits_left_out != 0; }

unsigned link_index(uint32_t base) { return base == board::kOperatorLink ? 0 : 1; }

// The links' interrupts, the only UART interrupts the firmware uses.
uint32_t link_interrupt(uint32_t base) {
  return base == board::kOperatorLink ? board::kOperatorLinkInterrupt
         : base == board::kSensorLink ? board::kSensorLinkInterrupt
                                      : 0;
}

// Without the runner's model: keeps a link's interrupt request pending
// exactly while the status below reports a cause. QEMU's UART asserts its
// receive interrupt at the first byte, and the NVIC latches that, where the
// chip asserts nothing for a byte the firmware takes before the time-out; and
// QEMU asserts nothing for bytes left waiting after a clear, where the chip's
// time-out rises again. Called after each read and clear.
void follow_receive_request(uint32_t base) {
  const uint32_t interrupt = link_interrupt(base);
  if (interrupt == 0) return;
  const uint32_t bit = scs::nvic_bit(interrupt - kFirstInterrupt);
  reg(qemu_uart_int_status(base, true) != 0 ? scs::kNvicIspr0 : scs::kNvicIcpr0) = bit;
}

}  // namespace

// The routines are extern "C" so that the table below can name them.
extern "C" {

void qemu_fpu_enable() {
  reg(scs::kCpacr) = reg(scs::kCpacr) | scs::kCpacrCp10Cp11Full;
  asm volatile("dsb\n isb" ::: "memory");
}

// ASPEN: an exception entry with FP context reserves room for it; LSPEN: the
// registers are stored there only when the handler first uses the FPU.
void qemu_fpu_lazy_stacking_enable() {
  reg(scs::kFpccr) = reg(scs::kFpccr) | scs::kFpccrAspen | scs::kFpccrLspen;
}

// Sets the RCC word as the datasheet's clock sequence orders it: run from the
// raw oscillator (BYPASS set, no divider) while the source changes, start the
// main oscillator before it is selected, and let the PLL lock before it
// drives the clock. RCC2 is put out of use, so that RCC alone rules.
void qemu_sysctl_clock_set(uint32_t config) {
  namespace sc = sysctl;
  reg(sc::kRcc2) = reg(sc::kRcc2) & ~sc::kRcc2Usercc2;
  const uint32_t bypassed = (config | sc::kRccBypass) & ~sc::kRccUsesysdiv;
  const bool main_oscillator = (config & (sc::kRccOscsrc.mask() | sc::kRccMoscdis)) == 0;
  if (main_oscillator && (reg(sc::kRcc) & sc::kRccMoscdis) != 0) {
    reg(sc::kRcc) = (reg(sc::kRcc) | sc::kRccBypass) & ~(sc::kRccUsesysdiv | sc::kRccMoscdis);
    if (!waits_left_out()) wait_for(sc::kRis, sc::kRisMoscpupris, kClockWaitReads);
  }
  reg(sc::kRcc) = bypassed;
  if ((config & sc::kRccBypass) == 0 && !waits_left_out()) {
    wait_for(sc::kRis, sc::kRisPlllris, kClockWaitReads);
  }
  reg(sc::kRcc) = config;
}

uint32_t qemu_sysctl_clock_get() { return SysCtlClockGet(); }

// Opens the peripheral's run-mode clock gate (RCGCGPIO, RCGCUART, ...) and
// waits, bounded, for its PR* ready bit (PRGPIO, PRUART, ...).
void qemu_sysctl_periph_enable(uint32_t peripheral) {
  const uint32_t gate = kSysCtl + periph_gate_offset(peripheral);
  const uint32_t bit = 1u << periph_gate_bit(peripheral);
  reg(gate) = reg(gate) | bit;
  if (!waits_left_out()) {
    wait_for(sysctl::kPrBase + (gate - sysctl::kRcgcBase), bit, kReadyWaitReads);
  }
}

void qemu_sysctl_delay(uint32_t count) { SysCtlDelay(count); }

// Pad settings stay at their reset values: 2 mA drive (GPIODR2R reads 0xFF
// after reset), push-pull, no pull resistor.
void qemu_gpio_type_output(uint32_t port, uint8_t pins) {
  reg(port + gpio::kDir) = reg(port + gpio::kDir) | pins;
  reg(port + gpio::kAfsel) = reg(port + gpio::kAfsel) & ~uint32_t{pins};
  reg(port + gpio::kDen) = reg(port + gpio::kDen) | pins;
}

// With AFSEL set the UART drives the pin's direction itself.
void qemu_gpio_type_uart(uint32_t port, uint8_t pins) {
  reg(port + gpio::kAfsel) = reg(port + gpio::kAfsel) | pins;
  reg(port + gpio::kDen) = reg(port + gpio::kDen) | pins;
}

// The datasheet's UART set-up: disable, let the frame on the wire finish,
// flush the transmit FIFO (FEN clear), set the divisor, then the line format
// (whose LCRH write latches IBRD and FBRD) with the FIFOs on, and enable
// transmitter and receiver. QEMU ignores UARTCTL; the chip needs it.
void qemu_uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format) {
  reg(base + uart::kCtl) = reg(base + uart::kCtl) & ~uart::kCtlUarten;
  while ((reg(base + uart::kFr) & uart::kFrBusy) != 0) {
  }
  reg(base + uart::kLcrh) = reg(base + uart::kLcrh) & ~uart::kLcrhFen;
  const uint32_t divisor = board::baud_divisor_64ths(clock, baud);
  reg(base + uart::kIbrd) = divisor / 64;
  reg(base + uart::kFbrd) = divisor % 64;
  reg(base + uart::kLcrh) = format | uart::kLcrhFen;
  reg(base + uart::kCtl) =
      reg(base + uart::kCtl) | uart::kCtlUarten | uart::kCtlTxe | uart::kCtlRxe;
}

bool qemu_uart_chars_avail(uint32_t base) { return (reg(base + uart::kFr) & uart::kFrRxfe) == 0; }

// The data register's word: the byte, and the error flags in bits 11:8.
int32_t qemu_uart_get_nowait(uint32_t base) {
#if defined(PHS_QEMU_FAULT_ON_RECEIVE)
  // The faulting variant executes a permanently undefined instruction: a
  // usage fault, which escalates to a hard fault (UsageFault is not enabled
  // in SHCSR), so FaultISR parks the processor. (An access where nothing
  // answers would not do: QEMU's lm3s6965evb lets it pass without a fault.)
  static_cast<void>(base);
  asm volatile("udf #0");
  return -1;
#else
  if (!qemu_uart_chars_avail(base)) return -1;
  const auto word = static_cast<int32_t>(reg(base + uart::kDr));
  if (modelled()) {
    qemu_uart_receive_event(base, 0, true);
  } else {
    follow_receive_request(base);
  }
  return word;
#endif
}

bool qemu_uart_put_nowait(uint32_t base, unsigned char byte) {
  if ((reg(base + uart::kFr) & uart::kFrTxff) != 0) return false;
  if (modelled()) qemu_uart_transmit_event(base);
  reg(base + uart::kDr) = byte;
  return true;
}

void qemu_uart_int_enable(uint32_t base, uint32_t sources) {
  if (modelled()) {
    qemu_uart_im[link_index(base)] = qemu_uart_im[link_index(base)] | sources;
    qemu_uart_receive_event(base, 0, false);
    return;
  }
  reg(base + uart::kIm) = reg(base + uart::kIm) | sources;
}

// Without the runner's model: QEMU's UART never raises the receive time-out,
// which on the chip rises once a byte has waited 32 bit periods on a quiet
// line, so the status counts the time-out as raised as soon as the receive
// FIFO holds a byte (for the masked status, while the source is enabled
// too): the firmware's polls find waiting bytes as on the chip, only sooner.
uint32_t qemu_uart_int_status(uint32_t base, bool masked) {
  if (modelled()) {
    const unsigned n = link_index(base);
    return qemu_uart_ris[n] & (masked ? qemu_uart_im[n] : ~0u);
  }
  uint32_t status = reg(base + (masked ? uart::kMis : uart::kRis));
  const bool waiting = qemu_uart_chars_avail(base);
  if (waiting && (!masked || (reg(base + uart::kIm) & board::kUartIntReceiveTimeout) != 0)) {
    status |= board::kUartIntReceiveTimeout;
  }
  return status;
}

void qemu_uart_int_clear(uint32_t base, uint32_t sources) {
  reg(base + uart::kIcr) = sources;
  if (modelled()) {
    qemu_uart_receive_event(base, sources, false);
  } else {
    follow_receive_request(base);
  }
}

// Interrupts from 16 on only; the system exceptions are not enabled here.
void qemu_int_enable(uint32_t interrupt) {
  if (interrupt < kFirstInterrupt) return;
  const uint32_t n = interrupt - kFirstInterrupt;
  reg(scs::kNvicIser0 + 4 * (n / 32)) = scs::nvic_bit(n);
}

// Clears PRIMASK; returns whether interrupts were masked before.
bool qemu_int_master_enable() {
  uint32_t primask;
  asm volatile(
      "mrs %0, primask\n"
      "cpsie i"
      : "=r"(primask)
      :
      : "memory");
  return (primask & 1) != 0;
}

}  // extern "C"

uint32_t UARTIntStatus(uint32_t base, bool masked) { return qemu_uart_int_status(base, masked); }

// The table: entry g of rom_api_table is group g's table of routine
// addresses, each group's table holding qemu_<routine> in its operation's
// slot of board/rom_ops.h's list and 0 in the slots the firmware never calls.
// One object, constant-initialised: the group tables follow the entries, and
// each entry points into the object itself.
namespace {

struct ApiTable {
  const rom::Slot* groups[rom::kGroups];
#define PHS_QEMU_GROUP_TABLE(group, name, index) rom::Slot name[rom::group_slots(rom::group)];
  PHS_ROM_GROUPS(PHS_QEMU_GROUP_TABLE)
#undef PHS_QEMU_GROUP_TABLE
};
// The firmware reads rom_api_table as the array of entries.
static_assert(offsetof(ApiTable, groups) == 0);

consteval rom::Slot* group_table(ApiTable& table, rom::Group group) {
  switch (group) {
#define PHS_QEMU_GROUP_CASE(group, name, index) \
  case rom::group:                              \
    return table.name;
    PHS_ROM_GROUPS(PHS_QEMU_GROUP_CASE)
#undef PHS_QEMU_GROUP_CASE
  }
  return nullptr;
}

// `placed` is the table's own object, whose group tables the entries name.
consteval ApiTable api_table(const ApiTable& placed) {
  ApiTable table{};
#define PHS_QEMU_GROUP_ENTRY(group, name, index) table.groups[rom::group] = placed.name;
  PHS_ROM_GROUPS(PHS_QEMU_GROUP_ENTRY)
#undef PHS_QEMU_GROUP_ENTRY
#define PHS_QEMU_ROUTINE(function, routine, group, slot, ...) \
  group_table(table, rom::group)[slot].routine = &qemu_##routine;
  PHS_ROM_OPS(PHS_QEMU_ROUTINE)
#undef PHS_QEMU_ROUTINE
  return table;
}

}  // namespace

extern "C" constexpr ApiTable rom_api_table = api_table(rom_api_table);

// Each operation's routine is where the firmware's call looks for it: the
// entry of its group, at its slot.
#define PHS_QEMU_PLACED(function, routine, group, slot, ...) \
  static_assert(rom_api_table.groups[rom::group][slot].routine == &qemu_##routine);
PHS_ROM_OPS(PHS_QEMU_PLACED)
#undef PHS_QEMU_PLACED
