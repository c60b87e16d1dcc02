// Board operations: the whole boundary between the firmware and the TM4C123.
//
// Every peripheral access of the applications goes through these free
// functions. Two backends implement them and one is chosen at link time:
// board/chip/ (the chip's ROM driver table plus a few register-level
// routines of our own) and simboard/ (the simulated board of the host build).
#pragma once

#include <cstdint>

namespace board {

// --- Links (UARTs) ----------------------------------------------------------
inline constexpr uint32_t kOperatorLink = 0x4000C000;   // UART0: the operator's terminal
inline constexpr uint32_t kSensorLink = 0x4000D000;     // UART1: the pH sensor circuit
inline constexpr uint32_t kOperatorLinkInterrupt = 21;  // UART0's exception number
inline constexpr uint32_t kSensorLinkInterrupt = 22;    // UART1's exception number

// Line format for rom_uart_config_set: UARTLCRH.WLEN = 3 (8 data bits, bits 6:5),
// STP2 = 0 (one stop bit), PEN = 0 (no parity).
inline constexpr uint32_t kFormat8N1 = 0x60;
inline constexpr uint32_t kPassThroughRate = 115200;  // operator link, pass-through edition
inline constexpr uint32_t kConvertingRate = 38400;    // both links, converting edition

// UART interrupt sources (UARTIM / UARTRIS / UARTMIS / UARTICR bits).
inline constexpr uint32_t kUartIntReceive = 0x10;         // RXIM: receive FIFO reached its trigger
inline constexpr uint32_t kUartIntReceiveTimeout = 0x40;  // RTIM: bytes waiting, line quiet 32 bits
inline constexpr uint32_t kUartIntReceiveSources = kUartIntReceive | kUartIntReceiveTimeout;

// --- GPIO ports -------------------------------------------------------------
inline constexpr uint32_t kPortA = 0x40004000;   // APB aperture of GPIO port A
inline constexpr uint32_t kPortC = 0x40006000;   // APB aperture of GPIO port C
inline constexpr uint32_t kPortF = 0x40025000;   // APB aperture of GPIO port F
inline constexpr uint8_t kPortAUartPins = 0x03;  // PA0 U0RX, PA1 U0TX
inline constexpr uint8_t kPortCUartPins = 0x30;  // PC4 U1RX, PC5 U1TX
inline constexpr uint8_t kActivityLed = 0x04;    // PF2, the activity LED; high is on
inline constexpr uint8_t kLedOn = 0x04;
inline constexpr uint8_t kLedOff = 0x00;

// --- Peripheral ids for rom_sysctl_periph_enable ------------------------------
// 0xF000'RRBB: RR is the offset of the peripheral's run-mode clock gating
// register from 0x400FE600 (RCGCGPIO at 0x608, RCGCUART at 0x618), BB the bit.
inline constexpr uint32_t kPeriphGpioA = 0xF0000800;
inline constexpr uint32_t kPeriphGpioC = 0xF0000802;
inline constexpr uint32_t kPeriphGpioF = 0xF0000805;
inline constexpr uint32_t kPeriphUart0 = 0xF0001800;
inline constexpr uint32_t kPeriphUart1 = 0xF0001801;

constexpr uint32_t periph_gate_offset(uint32_t id) { return 0x600 + ((id >> 8) & 0xFF); }
constexpr uint32_t periph_gate_bit(uint32_t id) { return id & 0xFF; }
static_assert(periph_gate_offset(kPeriphUart1) == 0x618 && periph_gate_bit(kPeriphUart1) == 1);

// --- Pin-mux codes for GPIOPinConfigure ---------------------------------------
// 0x000P'SSFF: P the port (0 = A ... 5 = F), SS the bit position of the pin's
// field in GPIOPCTL (4 bits a pin), FF the function number written there.
inline constexpr uint32_t kPinPA0U0Rx = 0x00000001;
inline constexpr uint32_t kPinPA1U0Tx = 0x00000401;
inline constexpr uint32_t kPinPC4U1Rx = 0x00021002;
inline constexpr uint32_t kPinPC5U1Tx = 0x00021402;

constexpr uint32_t pinmux_port(uint32_t code) { return (code >> 16) & 0xFF; }
constexpr uint32_t pinmux_shift(uint32_t code) { return (code >> 8) & 0xFF; }
constexpr uint32_t pinmux_function(uint32_t code) { return code & 0x0F; }
static_assert(pinmux_port(kPinPC5U1Tx) == 2 && pinmux_shift(kPinPC5U1Tx) == 20 &&
              pinmux_function(kPinPC5U1Tx) == 2);

// APB base of GPIO port n (0 = A ... 5 = F); ports E and F sit apart from A to D.
constexpr uint32_t gpio_port_base(uint32_t port) {
  return port < 4 ? 0x40004000 + port * 0x1000 : 0x40024000 + (port - 4) * 0x1000;
}
static_assert(gpio_port_base(0) == kPortA && gpio_port_base(2) == kPortC &&
              gpio_port_base(5) == kPortF);

// --- System clock -------------------------------------------------------------
// The clock word has the layout of the RCC register (datasheet, RCC at 0x400FE060):
// SYSDIV bits 26:23, USESYSDIV bit 22, PWRDN bit 13, BYPASS bit 11, XTAL bits 10:6,
// OSCSRC bits 5:4. 0x07803D40 = SYSDIV 0xF with USESYSDIV clear (divider 1),
// PWRDN and BYPASS set (PLL off and bypassed), XTAL 0x15 (16 MHz crystal),
// OSCSRC 0 (main oscillator).
inline constexpr uint32_t kClockWord = 0x07803D40;
inline constexpr uint32_t kPioscHz = 16'000'000;  // precision internal oscillator, the reset clock

// Crystal frequency selected by the RCC XTAL field, 0x06 to 0x1A (datasheet,
// RCC XTAL encodings). At namespace scope, so no call copies it to the stack.
inline constexpr uint32_t kCrystalHz[] = {
    4'000'000,  4'096'000,  4'915'200,  5'000'000,  5'120'000,  6'000'000,  6'144'000,
    7'372'800,  8'000'000,  8'192'000,  10'000'000, 12'000'000, 12'288'000, 13'560'000,
    14'318'180, 16'000'000, 16'384'000, 18'000'000, 20'000'000, 24'000'000, 25'000'000};

constexpr uint32_t crystal_hz(uint32_t xtal) {
  return xtal >= 0x06 && xtal <= 0x1A ? kCrystalHz[xtal - 0x06] : 0;
}

// System clock in Hz that an RCC-layout clock word selects.
constexpr uint32_t clock_hz(uint32_t rcc) {
  const uint32_t oscsrc = (rcc >> 4) & 0x3;
  const uint32_t source = oscsrc == 0   ? crystal_hz((rcc >> 6) & 0x1F)
                          : oscsrc == 1 ? kPioscHz
                          : oscsrc == 2 ? kPioscHz / 4
                                        : 30'000;  // low-frequency internal oscillator
  const bool bypass = (rcc & (1u << 11)) != 0;
  const uint32_t clock = bypass ? source : 200'000'000;  // PLL output 400 MHz, divided by 2
  const bool use_divider = (rcc & (1u << 22)) != 0 || !bypass;
  return use_divider ? clock / (((rcc >> 23) & 0xF) + 1) : clock;
}
static_assert(clock_hz(kClockWord) == 16'000'000);

// --- Baud-rate generator ------------------------------------------------------
// BRD = clock / (16 * baud) as IBRD.FBRD with a 6-bit fraction (datasheet, UART
// baud-rate generation), computed in 1/128ths and rounded: one bit lasts
// 16 * (IBRD + FBRD / 64) clocks, so (64 * IBRD + FBRD) / 4 clocks.
constexpr uint32_t baud_divisor_64ths(uint32_t clock, uint32_t baud) {
  return ((clock * 8) / baud + 1) / 2;
}
static_assert(baud_divisor_64ths(16'000'000, 115200) == 8 * 64 + 44);  // 115108 baud, -0.08 %
static_assert(baud_divisor_64ths(16'000'000, 38400) == 26 * 64 + 3);   // 38403 baud, +0.01 %

}  // namespace board

// --- Operations ---------------------------------------------------------------
// ROM driver table operations, reached through a group's table in ROM.
void rom_fpu_enable();
void rom_fpu_lazy_stacking_enable();
void rom_sysctl_clock_set(uint32_t config);
uint32_t rom_sysctl_clock_get();
void rom_sysctl_periph_enable(uint32_t peripheral);
void rom_sysctl_delay(uint32_t count);  // 3 clock cycles a count
void rom_gpio_type_output(uint32_t port, uint8_t pins);
void rom_gpio_type_uart(uint32_t port, uint8_t pins);
void rom_uart_config_set(uint32_t base, uint32_t clock, uint32_t baud, uint32_t format);
void rom_uart_int_enable(uint32_t base, uint32_t sources);
uint32_t rom_uart_int_status(uint32_t base, bool masked);
void rom_uart_int_clear(uint32_t base, uint32_t sources);
bool rom_uart_chars_avail(uint32_t base);
int32_t rom_uart_get_nowait(uint32_t base);                   // -1 when no byte waits
bool rom_uart_put_nowait(uint32_t base, unsigned char byte);  // false: FIFO full, byte dropped
void IntEnable(uint32_t interrupt);  // INTERRUPT slot 0, despite its library-style name
bool rom_int_master_enable();

// Driver-library routines, implemented at register level by the board layer.
uint32_t SysCtlClockGet();
void SysCtlDelay(uint32_t count);  // 3 clock cycles a count
void GPIOPinConfigure(uint32_t pin_mux);
void GPIOPinWrite(uint32_t port, uint8_t pins, uint8_t value);
uint32_t UARTIntStatus(uint32_t base, bool masked);

// Called by main's endless idle loop. Empty on the chip, so the loop stays a
// branch to itself; on the simulated board it hands control to the simulator.
#if defined(PHS_SIMULATED_BOARD)
void board_idle();
#else
inline void board_idle() {}
#endif
