// The rules of a TM4C123 UART and its line in board time (cycles of the
// 16 MHz clock): a frame's length from the divisor and UARTLCRH, the line of
// a UART not yet set up, the FIFOs' depth, and the receive causes (the
// trigger level, the time-out, what a read of UARTDR or a write to UARTICR
// ends), as the simulated board's UART (simboard/uart_model.h) keeps them.
#pragma once

#include <cstdint>

#include "board/board.h"
#include "board/tm4c123_registers.h"
#include "simboard/board_time.h"

namespace sim::line_rules {

inline constexpr uint32_t kReceive = tm4c123::uart::kIntRx;
inline constexpr uint32_t kReceiveTimeout = tm4c123::uart::kIntRt;

// Each FIFO holds 16 bytes; with UARTLCRH.FEN clear it is a one-byte holding
// register (datasheet, UART FIFO operation).
constexpr uint32_t fifo_depth(bool fifo_on) { return fifo_on ? tm4c123::uart::kFifoBytes : 1; }

// The receive cause rises as the receive FIFO fills to UARTIFLS's level,
// half full after reset (RXIFLSEL 0x2, datasheet, UARTIFLS), or with the
// byte in the holding register.
constexpr uint32_t receive_trigger(bool fifo_on) { return fifo_on ? fifo_depth(true) / 2 : 1; }
static_assert(receive_trigger(true) == 8);

// 64 * IBRD + FBRD: the divisor BRD = IBRD + FBRD / 64 in 64ths.
constexpr uint32_t divisor_64ths(uint32_t ibrd, uint32_t fbrd) {
  return 64 * tm4c123::uart::kIbrdDivint.get(ibrd) + tm4c123::uart::kFbrdDivfrac.get(fbrd);
}

// A frame's bits (datasheet, UARTLCRH): a start bit, WLEN's 5 to 8 data bits,
// a parity bit with PEN, a stop bit and a second one with STP2.
constexpr uint32_t frame_bits(uint32_t lcrh) {
  const auto bit = [lcrh](uint32_t flag) -> uint32_t { return (lcrh & flag) != 0 ? 1 : 0; };
  return 1 + 5 + tm4c123::uart::kLcrhWlen.get(lcrh) + bit(tm4c123::uart::kLcrhPen) + 1 +
         bit(tm4c123::uart::kLcrhStp2);
}
static_assert(frame_bits(0x60) == 10 && frame_bits(0x00) == 7 && frame_bits(0x6A) == 12);

// The line's rate and frame. One bit lasts 16 * BRD cycles (datasheet, UART
// baud-rate generation: the baud clock runs at 16 times the rate), a quarter
// cycle for each 64th of the divisor.
struct LineTiming {
  // A UART whose IBRD and FBRD are not set yet still passes the far end's
  // bytes: 8N1 at 115200 from the 16 MHz PIOSC that runs the chip after reset.
  uint32_t divisor_64ths =
      board::baud_divisor_64ths(tm4c123::sysctl::kPioscHz, board::kPassThroughRate);
  uint32_t frame_bits = 10;

  // A frame at the nearest cycle.
  constexpr Cycles frame() const { return (frame_bits * Cycles{divisor_64ths} + 2) / 4; }
  // The receive time-out's 32 bit periods (datasheet, UARTRIS.RTRIS).
  constexpr Cycles timeout() const { return 8 * Cycles{divisor_64ths}; }
};
static_assert(LineTiming{}.frame() == 1390 && LineTiming{}.timeout() == 32 * Cycles{139});

// The line a divisor and UARTLCRH give; a divisor of 0 (IBRD and FBRD not
// set) runs as a UART not yet set up.
constexpr LineTiming line_timing(uint32_t divisor_64ths, uint32_t lcrh) {
  if (divisor_64ths == 0) return {};
  return {divisor_64ths, frame_bits(lcrh)};
}

// The receive side's causes as UARTRIS holds them, and the time-out's count
// of quiet bit periods. `level` is what the receive FIFO holds after each
// change.
class ReceiveCauses {
 public:
  constexpr uint32_t raw() const { return ris_; }

  // A byte came into the receive FIFO.
  constexpr void arrived(Cycles now, uint32_t level, bool fifo_on) {
    quiet_since_ = now;
    if (level == receive_trigger(fifo_on)) ris_ |= kReceive;
  }
  // The firmware read UARTDR: below the trigger level the receive cause
  // falls, and with the FIFO empty the time-out.
  constexpr void read(Cycles now, uint32_t level, bool fifo_on) {
    quiet_since_ = now;
    if (level < receive_trigger(fifo_on)) ris_ &= ~kReceive;
    if (level == 0) ris_ &= ~kReceiveTimeout;
  }
  // A write to UARTICR ends the causes written; ending the time-out starts
  // its count again.
  constexpr void clear(Cycles now, uint32_t sources) {
    ris_ &= ~sources;
    if ((sources & kReceiveTimeout) != 0) quiet_since_ = now;
  }
  // The time-out rises 32 bit periods after the last arrival, read or
  // time-out clear while bytes wait; once raised, none is due until cleared.
  constexpr Cycles next_timeout(uint32_t level, const LineTiming& timing) const {
    if (level == 0 || (ris_ & kReceiveTimeout) != 0) return kNever;
    return quiet_since_ + timing.timeout();
  }
  constexpr void time_out() { ris_ |= kReceiveTimeout; }

 private:
  uint32_t ris_ = 0;
  Cycles quiet_since_ = 0;
};

}  // namespace sim::line_rules
