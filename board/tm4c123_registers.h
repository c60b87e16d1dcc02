// Facts of the TM4C123GH6PM and its Cortex-M4F core that the firmware, the
// simulated board, the ARM core and the runners rely on: the memory map,
// peripheral base addresses, register offsets and fields, exception numbers,
// the program status word's fields, exception entry's timing and frames, and
// the encodings of the ROM's peripheral ids and pin-mux codes. Constants and
// constexpr functions only, so that the chip image, the host build and the
// tools all read the same facts. The linker script cannot include this
// header; the image checks hold its MEMORY to the figures here.
#pragma once

#include <cstdint>

// In the host build these facts stay inside each image module: GCC would give
// the tables that code reads at run time unique binding, which pins a module
// in the process so that unloading it no longer resets its globals.
#if defined(PHS_SIMULATED_BOARD)
#pragma GCC visibility push(hidden)
#endif

namespace tm4c123 {

// A bit field of a register: `width` bits (fewer than 32) from bit `shift`.
// Always inlined, so that the size-optimising compiler weighs an access as
// the shift and mask it is.
struct Field {
  uint32_t shift;
  uint32_t width;

  [[nodiscard, gnu::always_inline]] constexpr uint32_t mask() const {
    return ((1u << width) - 1) << shift;
  }
  [[nodiscard, gnu::always_inline]] constexpr uint32_t get(uint32_t word) const {
    return (word >> shift) & ((1u << width) - 1);
  }
  [[nodiscard, gnu::always_inline]] constexpr uint32_t put(uint32_t value) const {
    return (value << shift) & mask();
  }
};

// --- Memory map (datasheet, memory map table) -----------------------------------
inline constexpr uint32_t kFlashBase = 0x00000000;  // on-chip flash; the vector table at its start
inline constexpr uint32_t kFlashBytes = 256 * 1024;
inline constexpr uint32_t kRomBase = 0x01000000;  // on-chip ROM: boot loader, driver library
inline constexpr uint32_t kRomApiTable = kRomBase + 0x10;  // the ROM's API table, a word a group
inline constexpr uint32_t kSramBase = 0x20000000;          // on-chip SRAM
inline constexpr uint32_t kSramBytes = 32 * 1024;
inline constexpr uint32_t kPeripheralBase = 0x40000000;  // APB and AHB peripherals, system control
inline constexpr uint32_t kPeripheralBytes = 0x100000;

// Bit-banding: word n of an alias is bit n % 32 of word n / 32 of its
// region, so each byte of a region has 32 bytes of alias (ARMv7-M
// architecture manual, bit-banding). The regions are SRAM and the peripherals.
inline constexpr uint32_t kSramBitBandAlias = 0x22000000;
inline constexpr uint32_t kPeripheralBitBandAlias = 0x42000000;
inline constexpr uint32_t kBitBandAliasBytesPerByte = 32;
// Each alias sits 32 MB above its region and covers the region's first 1 MB.
static_assert(kSramBitBandAlias == kSramBase + 0x2000000 && kSramBytes <= 0x100000);
static_assert(kPeripheralBitBandAlias == kPeripheralBase + 0x2000000 &&
              kPeripheralBytes <= 0x100000);

inline constexpr uint32_t kGpioPortA = 0x40004000;  // APB aperture; B to D follow 0x1000 apart
inline constexpr uint32_t kGpioPortC = 0x40006000;
inline constexpr uint32_t kGpioPortE = 0x40024000;  // APB aperture; F follows 0x1000 on
inline constexpr uint32_t kGpioPortF = 0x40025000;
inline constexpr uint32_t kUart0 = 0x4000C000;
inline constexpr uint32_t kUart1 = 0x4000D000;
inline constexpr uint32_t kSysCtl = 0x400FE000;  // system control
// Each peripheral's registers fill a 4 KB block from its base (datasheet, memory map).
inline constexpr uint32_t kBlockBytes = 0x1000;

// APB base of GPIO port n (0 = A ... 5 = F); ports E and F sit apart from A to D.
constexpr uint32_t gpio_port_base(uint32_t port) {
  return port < 4 ? kGpioPortA + port * kBlockBytes : kGpioPortE + (port - 4) * kBlockBytes;
}
static_assert(gpio_port_base(2) == kGpioPortC && gpio_port_base(5) == kGpioPortF);

// --- Exception numbers (datasheet, interrupts table) ---------------------------
// The vector table has a word for each: 16 for the core's exceptions (word 0
// the initial stack pointer), then 139 for interrupts 0 to 138.
inline constexpr uint32_t kVectorWords = 155;
inline constexpr uint32_t kReset = 1;
inline constexpr uint32_t kNmi = 2;
inline constexpr uint32_t kHardFault = 3;  // where a fault ends with no fault handler enabled
inline constexpr uint32_t kSvCall = 11;    // the supervisor call, SVC
inline constexpr uint32_t kPendSv = 14;    // PendSV, pended through ICSR
inline constexpr uint32_t kSysTick = 15;
inline constexpr uint32_t kFirstInterrupt = 16;  // interrupt 0's exception number
inline constexpr uint32_t kUart0Exception = 21;  // UART0, interrupt 5
inline constexpr uint32_t kUart1Exception = 22;  // UART1, interrupt 6

// Vector words that are reserved: they hold 0 and are never entered (36 of them).
constexpr bool reserved_vector(uint32_t n) {
  return (n >= 7 && n <= 10) || n == 13 || n == 58 || n == 68 || n == 69 || (n >= 80 && n <= 83) ||
         (n >= 88 && n <= 107) || n == 123 || n == 124 || n == 130 || n == 131;
}

// --- The program status word (ARMv7-M architecture manual, xPSR) ---------------
// APSR, IPSR and EPSR read as one word, as a debugger and an exception frame
// show it.
namespace xpsr {

inline constexpr Field kException{0, 9};  // IPSR: the exception being handled, 0 in thread mode
inline constexpr uint32_t kStackAligned = 1u << 9;  // stacked xPSR: the frame was moved down a word
inline constexpr uint32_t kThumb = 1u << 24;  // EPSR.T: Thumb state, set whenever the core runs
// EPSR.IT/ICI, IT[1:0] in bits 26:25 and IT[7:2] in bits 15:10: non-zero
// inside an IT block or in an interrupted load or store multiple.
inline constexpr uint32_t kItIci = 0x0600FC00;
static_assert(kItIci == (Field{25, 2}.mask() | Field{10, 6}.mask()));

}  // namespace xpsr

// --- Exception entry and return (ARMv7-M architecture manual, exception model) --
// Cycles with zero-wait-state memory and no floating-point state to stack
// (Cortex-M4 technical reference manual, exception handling: interrupt
// latency, tail-chaining; ARM's application note on Cortex-M interrupt
// latency): from an exception's arrival to its handler's first instruction;
// from a handler's exception return to the interrupted code going on; and
// from that return to the next handler's first instruction when another
// exception is pending, which is taken on the frame still stacked, with no
// unstacking and stacking between (tail-chaining).
inline constexpr uint32_t kExceptionEntryCycles = 12;
inline constexpr uint32_t kExceptionReturnCycles = 10;
inline constexpr uint32_t kExceptionTailChainCycles = 6;

// The frame stacked on entry: r0 to r3, r12, lr, the return address and
// xPSR; with floating-point state, s0 to s15, FPSCR and a reserved word too.
inline constexpr uint32_t kExceptionFrameWords = 8;
inline constexpr uint32_t kFrameReturnAddressWord = 6;
inline constexpr uint32_t kFrameXpsrWord = 7;
inline constexpr uint32_t kExceptionFrameFpWords = 26;
inline constexpr uint32_t kExceptionFrameBytes = kExceptionFrameWords * 4;
inline constexpr uint32_t kExceptionFrameFpBytes = kExceptionFrameFpWords * 4;
// CCR.STKALIGN, set from reset on the Cortex-M4, starts the frame on an
// 8-byte boundary: from a stack pointer 4 bytes off one the core moves it
// down a word more and sets xpsr::kStackAligned in the stacked xPSR.
inline constexpr uint32_t kExceptionAlignBytes = 4;

// The most stack an exception entry takes: its frame and the alignment word.
constexpr uint32_t exception_stack_bytes(bool fp_state) {
  return (fp_state ? kExceptionFrameFpBytes : kExceptionFrameBytes) + kExceptionAlignBytes;
}
static_assert(exception_stack_bytes(false) == 36 && exception_stack_bytes(true) == 108);

// --- UART (datasheet, UART register map: offsets from the UART's base) ---------
namespace uart {

inline constexpr uint32_t kDr = 0x000;    // UARTDR: data, error flags in bits 11:8 on receive
inline constexpr uint32_t kFr = 0x018;    // UARTFR: flags
inline constexpr uint32_t kIbrd = 0x024;  // UARTIBRD: the baud-rate divisor's whole number
inline constexpr uint32_t kFbrd = 0x028;  // UARTFBRD: fraction, in 64ths
inline constexpr uint32_t kLcrh = 0x02C;  // UARTLCRH: line control; its write latches IBRD, FBRD
inline constexpr uint32_t kCtl = 0x030;   // UARTCTL: control
inline constexpr uint32_t kIfls = 0x034;  // UARTIFLS: FIFO trigger levels
inline constexpr uint32_t kIm = 0x038;    // UARTIM: interrupt mask
inline constexpr uint32_t kRis = 0x03C;   // UARTRIS: raw interrupt status
inline constexpr uint32_t kMis = 0x040;   // UARTMIS: masked interrupt status
inline constexpr uint32_t kIcr = 0x044;   // UARTICR: interrupt clear

inline constexpr uint32_t kFifoBytes = 16;  // datasheet, UART FIFO operation: 16 entries each way

inline constexpr Field kIbrdDivint{0, 16};  // UARTIBRD.DIVINT
inline constexpr Field kFbrdDivfrac{0, 6};  // UARTFBRD.DIVFRAC

// datasheet, UART registers: UARTFR
inline constexpr uint32_t kFrBusy = 1u << 3;  // BUSY: a frame is on the wire
inline constexpr uint32_t kFrRxfe = 1u << 4;  // RXFE: receive FIFO empty
inline constexpr uint32_t kFrTxff = 1u << 5;  // TXFF: transmit FIFO full
inline constexpr uint32_t kFrRxff = 1u << 6;  // RXFF: receive FIFO full
inline constexpr uint32_t kFrTxfe = 1u << 7;  // TXFE: transmit FIFO empty

// datasheet, UART registers: UARTLCRH
inline constexpr uint32_t kLcrhPen = 1u << 1;   // PEN: parity on
inline constexpr uint32_t kLcrhStp2 = 1u << 3;  // STP2: two stop bits
inline constexpr uint32_t kLcrhFen = 1u << 4;   // FEN: FIFOs on
inline constexpr Field kLcrhWlen{5, 2};         // WLEN: data bits less 5

// datasheet, UART registers: UARTCTL
inline constexpr uint32_t kCtlUarten = 1u << 0;  // UARTEN: the UART on
inline constexpr uint32_t kCtlTxe = 1u << 8;     // TXE: transmitter on
inline constexpr uint32_t kCtlRxe = 1u << 9;     // RXE: receiver on

// Interrupt sources, the same bit in UARTIM, UARTRIS, UARTMIS and UARTICR
// (datasheet, UART registers: UARTIM).
inline constexpr uint32_t kIntRx = 1u << 4;  // RXIM: receive FIFO reached its trigger level
inline constexpr uint32_t kIntTx = 1u << 5;  // TXIM: transmit FIFO fell to its trigger level
inline constexpr uint32_t kIntRt = 1u << 6;  // RTIM: bytes waiting, line quiet 32 bit periods

}  // namespace uart

// --- GPIO (datasheet, GPIO register map: offsets from the port's base) ---------
namespace gpio {

// GPIODATA is address-masked: address bits 9:2 select the pins an access
// reads or changes (datasheet, GPIO data register operation).
inline constexpr uint32_t kData = 0x000;
inline constexpr uint32_t kDataMaskShift = 2;
inline constexpr uint32_t kDir = 0x400;        // GPIODIR: 1 = output
inline constexpr uint32_t kAfsel = 0x420;      // GPIOAFSEL: 1 = the pin's alternate function
inline constexpr uint32_t kDr2r = 0x500;       // GPIODR2R: 2 mA drive, 0xFF after reset
inline constexpr uint32_t kDen = 0x51C;        // GPIODEN: digital enable
inline constexpr uint32_t kPctl = 0x52C;       // GPIOPCTL: port control (pin mux)
inline constexpr uint32_t kPctlFieldBits = 4;  // GPIOPCTL: PMCn, 4 bits a pin

}  // namespace gpio

// --- System control (datasheet, system control register map) -------------------
namespace sysctl {

inline constexpr uint32_t kRis = kSysCtl + 0x050;       // RIS: raw interrupt status
inline constexpr uint32_t kRcc = kSysCtl + 0x060;       // RCC: run-mode clock configuration
inline constexpr uint32_t kRcc2 = kSysCtl + 0x070;      // RCC2: run-mode clock configuration 2
inline constexpr uint32_t kRcgcBase = kSysCtl + 0x600;  // the run-mode clock gating registers
inline constexpr uint32_t kRcgcGpio = kSysCtl + 0x608;  // RCGCGPIO: bit n = port n
inline constexpr uint32_t kRcgcUart = kSysCtl + 0x618;  // RCGCUART: bit n = UARTn
// The peripheral-ready registers, each at its RCGC register's offset plus
// 0x400 (PRGPIO at 0xA08, PRUART at 0xA18), with the same bits.
inline constexpr uint32_t kPrBase = kSysCtl + 0xA00;
// Reset values (datasheet, RCC and RCC2): the precision internal oscillator,
// PLL powered down and bypassed, no divider; RCC2 not in use.
inline constexpr uint32_t kRccReset = 0x078E3AD1;
inline constexpr uint32_t kRcc2Reset = 0x07C06810;

// datasheet, system control registers: RIS
inline constexpr uint32_t kRisPlllris = 1u << 6;     // PLLLRIS: the PLL locked
inline constexpr uint32_t kRisMoscpupris = 1u << 8;  // MOSCPUPRIS: main oscillator powered up

// datasheet, system control registers: RCC
inline constexpr uint32_t kRccMoscdis = 1u << 0;     // MOSCDIS: main oscillator off
inline constexpr Field kRccOscsrc{4, 2};             // OSCSRC: 0 main, 1 PIOSC, 2 PIOSC/4, 3 LFIOSC
inline constexpr Field kRccXtal{6, 5};               // XTAL: the crystal's frequency, 0x06 to 0x1A
inline constexpr uint32_t kRccBypass = 1u << 11;     // BYPASS: the PLL is not the clock
inline constexpr uint32_t kRccBit12 = 1u << 12;      // reserved; set, as after reset (0x078E3AD1)
inline constexpr uint32_t kRccPwrdn = 1u << 13;      // PWRDN: the PLL powered down
inline constexpr uint32_t kRccUsesysdiv = 1u << 22;  // USESYSDIV: the clock divider in use
inline constexpr Field kRccSysdiv{23, 4};            // SYSDIV: divisor less 1

// datasheet, system control registers: RCC2
inline constexpr Field kRcc2Oscsrc2{4, 3};          // OSCSRC2: as OSCSRC, and 7 the 32.768 kHz one
inline constexpr uint32_t kRcc2Bypass2 = 1u << 11;  // BYPASS2
inline constexpr Field kRcc2Sysdiv2lsb{22, 1};      // SYSDIV2LSB: the divisor's low bit with DIV400
inline constexpr Field kRcc2Sysdiv2{23, 6};         // SYSDIV2: divisor less 1
inline constexpr uint32_t kRcc2Div400 = 1u << 30;   // DIV400: divide the PLL's 400 MHz, not 200
inline constexpr uint32_t kRcc2Usercc2 = 1u << 31;  // USERCC2: RCC2 overrides RCC

// Clock sources (datasheet, clock control).
inline constexpr uint32_t kPioscHz = 16'000'000;  // precision internal oscillator, the reset clock
inline constexpr uint32_t kLfioscHz = 30'000;     // low-frequency internal oscillator
inline constexpr uint32_t kHibernationOscHz = 32'768;  // hibernation module's oscillator
inline constexpr uint32_t kPllHz = 400'000'000;        // PLL output; divided by 2 without DIV400

inline constexpr uint32_t kXtal16MHz = 0x15;  // RCC XTAL code of a 16 MHz crystal

// Crystal frequency of each RCC XTAL code from 0x06 (datasheet, RCC XTAL
// encodings). At namespace scope, so no call copies it to the stack.
inline constexpr uint32_t kCrystalHz[] = {
    4'000'000,  4'096'000,  4'915'200,  5'000'000,  5'120'000,  6'000'000,  6'144'000,
    7'372'800,  8'000'000,  8'192'000,  10'000'000, 12'000'000, 12'288'000, 13'560'000,
    14'318'180, 16'000'000, 16'384'000, 18'000'000, 20'000'000, 24'000'000, 25'000'000};

// Crystal frequency of an XTAL code, 0 for a code outside 0x06 to 0x1A.
constexpr uint32_t crystal_hz(uint32_t xtal) {
  return xtal >= 0x06 && xtal <= 0x1A ? kCrystalHz[xtal - 0x06] : 0;
}
static_assert(crystal_hz(kXtal16MHz) == 16'000'000);

}  // namespace sysctl

// --- Cortex-M4 system registers (ARMv7-M architecture manual, system control space)
namespace scs {

inline constexpr uint32_t kBase = 0xE000E000;  // SysTick, NVIC, SCB and FPU registers
inline constexpr uint32_t kBytes = 0x1000;
inline constexpr uint32_t kNvicIser0 = 0xE000E100;  // NVIC ISER0: write 1 to enable
inline constexpr uint32_t kNvicIcer0 = 0xE000E180;  // NVIC ICER0: write 1 to disable
inline constexpr uint32_t kNvicIspr0 = 0xE000E200;  // NVIC ISPR0: write 1 to make pending
inline constexpr uint32_t kNvicIcpr0 = 0xE000E280;  // NVIC ICPR0: write 1 to withdraw
inline constexpr uint32_t kIcsr = 0xE000ED04;       // ICSR: interrupt control and state
inline constexpr uint32_t kShpr2 = 0xE000ED1C;      // SHPR2: SVCall's priority in bits 31:24
inline constexpr uint32_t kShpr3 = 0xE000ED20;      // SHPR3: PendSV's in 23:16, SysTick's in 31:24
inline constexpr uint32_t kCpacr = 0xE000ED88;      // CPACR: coprocessor access control
inline constexpr uint32_t kFpccr = 0xE000EF34;      // FPCCR: floating-point context control

inline constexpr uint32_t kCpacrCp10Cp11Full = 0xFu << 20;  // CPACR: CP10 and CP11 full access
// CPACR.CP10, the floating-point unit's access (CP11 must equal it): 0 none,
// 1 privileged code only, 3 full (ARMv7-M architecture manual, CPACR).
inline constexpr Field kCpacrCp10{20, 2};
inline constexpr uint32_t kIcsrPendSvSet = 1u << 28;  // ICSR.PENDSVSET: write 1 to pend PendSV
inline constexpr uint32_t kIcsrPendSvClr = 1u << 27;  // ICSR.PENDSVCLR: write 1 to withdraw it
inline constexpr uint32_t kFpccrLspen = 1u << 30;     // FPCCR.LSPEN: lazy stacking of FP state
inline constexpr uint32_t kFpccrAspen = 1u << 31;     // FPCCR.ASPEN: FP context saved on entry
// The bits of a priority that the chip implements, 7:5, in the priority
// registers and BASEPRI alike; the others read as zero (datasheet, NVIC
// priority registers and BASEPRI).
inline constexpr uint32_t kPriorityBits = 0xE0;
static_assert(kNvicIser0 >= kBase && kFpccr + 4 <= kBase + kBytes);

// The NVIC's set and clear registers (ISER0, ICER0, ISPR0, ICPR0 and the
// words after each) hold one bit an interrupt, 32 a word: interrupt n is in
// word n / 32 at this bit. Interrupt n is exception kFirstInterrupt + n.
constexpr uint32_t nvic_bit(uint32_t interrupt) { return 1u << (interrupt % 32); }

}  // namespace scs

// --- Peripheral ids (the ROM's argument of its peripheral enable) -------------
// 0xF000'RRBB: RR is the offset of the peripheral's run-mode clock gating
// register from RCGC's base (RCGCGPIO 0x08, RCGCUART 0x18), BB the bit.
constexpr uint32_t periph_id(uint32_t gate_register, uint32_t bit) {
  return 0xF0000000 | (gate_register - sysctl::kRcgcBase) << 8 | bit;
}
// Offset of the peripheral's RCGC register from system control's base.
constexpr uint32_t periph_gate_offset(uint32_t id) {
  return (sysctl::kRcgcBase - kSysCtl) + ((id >> 8) & 0xFF);
}
constexpr uint32_t periph_gate_bit(uint32_t id) { return id & 0xFF; }
static_assert(periph_id(sysctl::kRcgcUart, 1) == 0xF0001801 &&
              periph_gate_offset(0xF0001801) == 0x618 && periph_gate_bit(0xF0001801) == 1);

// --- Pin-mux codes (the argument of GPIOPinConfigure) ---------------------------
// 0x000P'SSFF: P the port (0 = A ... 5 = F), SS the bit position of the pin's
// field in GPIOPCTL, FF the function number written there (datasheet, GPIO
// pins and alternate functions table).
constexpr uint32_t pin_mux(uint32_t port, uint32_t pin, uint32_t function) {
  return port << 16 | (pin * gpio::kPctlFieldBits) << 8 | function;
}
constexpr uint32_t pinmux_port(uint32_t code) { return (code >> 16) & 0xFF; }
constexpr uint32_t pinmux_shift(uint32_t code) { return (code >> 8) & 0xFF; }
constexpr uint32_t pinmux_function(uint32_t code) { return code & 0x0F; }
static_assert(pin_mux(2, 5, 2) == 0x00021402 && pinmux_port(0x00021402) == 2 &&
              pinmux_shift(0x00021402) == 20 && pinmux_function(0x00021402) == 2);

}  // namespace tm4c123

#if defined(PHS_SIMULATED_BOARD)
#pragma GCC visibility pop
#endif
