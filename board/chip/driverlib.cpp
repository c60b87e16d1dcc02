// The driver-library routines of board/board.h written at register level:
// system clock query, pin mux and GPIO output. They run on the chip and, in
// the host build, on the simulated board's registers (board/register_access.h).
// UARTIntStatus is in uart_int_status.cpp, which the QEMU variants replace;
// the busy-wait delay in sysctl_delay.cpp.
#include <cstdint>

#include "board/board.h"
#include "board/register_access.h"

namespace {

using board::read_register;
using board::write_register;

constexpr uint32_t kRcc = 0x400FE060;   // RCC, run-mode clock configuration
constexpr uint32_t kRcc2 = 0x400FE070;  // RCC2, run-mode clock configuration 2

// RCC2 fields (datasheet, RCC2): USERCC2 bit 31 makes RCC2 override RCC;
// DIV400 bit 30 divides the 400 MHz PLL output instead of its 200 MHz half;
// SYSDIV2 bits 28:23; SYSDIV2LSB bit 22, the divisor's low bit with DIV400;
// BYPASS2 bit 11; OSCSRC2 bits 6:4.
constexpr uint32_t kUseRcc2 = 1u << 31;
constexpr uint32_t kDiv400 = 1u << 30;
constexpr uint32_t kBypass2 = 1u << 11;
constexpr uint32_t kUseSysDiv = 1u << 22;  // RCC.USESYSDIV, still in force under RCC2

constexpr uint32_t rcc2_source_hz(uint32_t rcc, uint32_t rcc2) {
  switch ((rcc2 >> 4) & 0x7) {
    case 0:
      return board::crystal_hz((rcc >> 6) & 0x1F);  // main oscillator, RCC.XTAL
    case 1:
      return board::kPioscHz;
    case 2:
      return board::kPioscHz / 4;
    case 3:
      return 30'000;  // low-frequency internal oscillator
    case 7:
      return 32'768;  // hibernation module's oscillator
    default:
      return 0;  // reserved source codes
  }
}

// System clock in Hz when RCC2 is in use. The PLL always runs at 400 MHz
// and, when selected (BYPASS2 clear), forces the divider on.
constexpr uint32_t rcc2_clock_hz(uint32_t rcc, uint32_t rcc2) {
  const uint32_t sysdiv2 = (rcc2 >> 23) & 0x3F;
  if ((rcc2 & kBypass2) == 0) {
    return (rcc2 & kDiv400) != 0 ? 400'000'000 / (((sysdiv2 << 1) | ((rcc2 >> 22) & 1)) + 1)
                                 : 200'000'000 / (sysdiv2 + 1);
  }
  const uint32_t source = rcc2_source_hz(rcc, rcc2);
  return (rcc & kUseSysDiv) != 0 ? source / (sysdiv2 + 1) : source;
}

constexpr uint32_t kRccXtal16MHz = 0x15 << 6;
static_assert(rcc2_clock_hz(kRccXtal16MHz, kUseRcc2 | kBypass2) == 16'000'000);
static_assert(rcc2_clock_hz(kRccXtal16MHz | kUseSysDiv, kUseRcc2 | kBypass2 | (1 << 23)) ==
              8'000'000);
static_assert(rcc2_clock_hz(0, kUseRcc2 | kBypass2 | (2 << 4)) == 4'000'000);
static_assert(rcc2_clock_hz(0, kUseRcc2 | kBypass2 | (7 << 4)) == 32'768);
static_assert(rcc2_clock_hz(kRccXtal16MHz, kUseRcc2 | kDiv400 | (2 << 23)) == 80'000'000);
static_assert(rcc2_clock_hz(kRccXtal16MHz, kUseRcc2 | kDiv400 | (2 << 23) | (1 << 22)) ==
              66'666'666);
static_assert(rcc2_clock_hz(kRccXtal16MHz, kUseRcc2 | (4 << 23)) == 40'000'000);

constexpr uint32_t kGpioPctl = 0x52C;  // GPIOPCTL, port control (pin mux), 4 bits a pin

}  // namespace

uint32_t SysCtlClockGet() {
  const uint32_t rcc = read_register(kRcc);
  const uint32_t rcc2 = read_register(kRcc2);
  return (rcc2 & kUseRcc2) != 0 ? rcc2_clock_hz(rcc, rcc2) : board::clock_hz(rcc);
}

void GPIOPinConfigure(uint32_t pin_mux) {
  const uint32_t pctl = board::gpio_port_base(board::pinmux_port(pin_mux)) + kGpioPctl;
  const uint32_t shift = board::pinmux_shift(pin_mux);
  write_register(
      pctl, (read_register(pctl) & ~(0xFu << shift)) | (board::pinmux_function(pin_mux) << shift));
}

// GPIODATA is address-masked: address bits 9:2 select the pins a write changes.
void GPIOPinWrite(uint32_t port, uint8_t pins, uint8_t value) {
  write_register(port + (uint32_t{pins} << 2), value);
}
