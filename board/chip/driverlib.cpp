// The driver-library routines of board/board.h written at register level:
// system clock query, pin mux and GPIO output. They run on the chip and, in
// the host build, on the simulated board's registers (board/register_access.h).
// UARTIntStatus is in uart_int_status.cpp, the busy-wait delay in
// sysctl_delay.cpp.
#include <cstdint>

#include "board/board.h"
#include "board/register_access.h"
#include "board/tm4c123_registers.h"

namespace {

namespace sc = tm4c123::sysctl;

using board::read_register;
using board::write_register;

constexpr uint32_t rcc2_source_hz(uint32_t rcc, uint32_t rcc2) {
  switch (sc::kRcc2Oscsrc2.get(rcc2)) {
    case 0:
      return sc::crystal_hz(sc::kRccXtal.get(rcc));  // main oscillator, RCC.XTAL
    case 1:
      return sc::kPioscHz;
    case 2:
      return sc::kPioscHz / 4;
    case 3:
      return sc::kLfioscHz;
    case 7:
      return sc::kHibernationOscHz;
    default:
      return 0;  // reserved source codes
  }
}

// System clock in Hz when RCC2 is in use. The PLL always runs at 400 MHz
// and, when selected (BYPASS2 clear), forces the divider on; RCC.USESYSDIV
// still decides the divider otherwise.
constexpr uint32_t rcc2_clock_hz(uint32_t rcc, uint32_t rcc2) {
  const uint32_t sysdiv2 = sc::kRcc2Sysdiv2.get(rcc2);
  if ((rcc2 & sc::kRcc2Bypass2) == 0) {
    return (rcc2 & sc::kRcc2Div400) != 0
               ? sc::kPllHz / (((sysdiv2 << 1) | sc::kRcc2Sysdiv2lsb.get(rcc2)) + 1)
               : sc::kPllHz / 2 / (sysdiv2 + 1);
  }
  const uint32_t source = rcc2_source_hz(rcc, rcc2);
  return (rcc & sc::kRccUsesysdiv) != 0 ? source / (sysdiv2 + 1) : source;
}

constexpr uint32_t kRccXtal16MHz = sc::kRccXtal.put(sc::kXtal16MHz);
constexpr uint32_t kBypassed = sc::kRcc2Usercc2 | sc::kRcc2Bypass2;
constexpr uint32_t kPll = sc::kRcc2Usercc2;
static_assert(rcc2_clock_hz(kRccXtal16MHz, kBypassed) == 16'000'000);
static_assert(rcc2_clock_hz(kRccXtal16MHz | sc::kRccUsesysdiv,
                            kBypassed | sc::kRcc2Sysdiv2.put(1)) == 8'000'000);
static_assert(rcc2_clock_hz(0, kBypassed | sc::kRcc2Oscsrc2.put(2)) == 4'000'000);
static_assert(rcc2_clock_hz(0, kBypassed | sc::kRcc2Oscsrc2.put(7)) == 32'768);
static_assert(rcc2_clock_hz(kRccXtal16MHz, kPll | sc::kRcc2Div400 | sc::kRcc2Sysdiv2.put(2)) ==
              80'000'000);
static_assert(rcc2_clock_hz(kRccXtal16MHz, kPll | sc::kRcc2Div400 | sc::kRcc2Sysdiv2.put(2) |
                                               sc::kRcc2Sysdiv2lsb.put(1)) == 66'666'666);
static_assert(rcc2_clock_hz(kRccXtal16MHz, kPll | sc::kRcc2Sysdiv2.put(4)) == 40'000'000);

}  // namespace

uint32_t SysCtlClockGet() {
  const uint32_t rcc = read_register(sc::kRcc);
  const uint32_t rcc2 = read_register(sc::kRcc2);
  return (rcc2 & sc::kRcc2Usercc2) != 0 ? rcc2_clock_hz(rcc, rcc2) : board::clock_hz(rcc);
}

void GPIOPinConfigure(uint32_t pin_mux) {
  const uint32_t pctl =
      tm4c123::gpio_port_base(tm4c123::pinmux_port(pin_mux)) + tm4c123::gpio::kPctl;
  const uint32_t shift = tm4c123::pinmux_shift(pin_mux);
  const uint32_t field = ((1u << tm4c123::gpio::kPctlFieldBits) - 1) << shift;
  write_register(pctl,
                 (read_register(pctl) & ~field) | (tm4c123::pinmux_function(pin_mux) << shift));
}

// GPIODATA is address-masked: the address selects the pins a write changes.
void GPIOPinWrite(uint32_t port, uint8_t pins, uint8_t value) {
  write_register(port + tm4c123::gpio::kData + (uint32_t{pins} << tm4c123::gpio::kDataMaskShift),
                 value);
}
