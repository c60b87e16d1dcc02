// One UART and its line as the chip has them, in board nanoseconds (the
// simulated board's model, simboard/board_model.cpp): frames back to back at
// the rate the firmware set, the receive FIFO's fill and causes (the receive
// cause at the trigger level, the time-out 32 bit periods after the last
// arrival, read or time-out clear), and the 16-byte transmit FIFO in front
// of the line. QEMU's UART has none of this; the runner keeps it here and
// hands the bytes to QEMU one at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

#include "board/tm4c123_registers.h"

namespace phqemu {

class UartLine {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  static constexpr uint32_t kReceive = tm4c123::uart::kIntRx;
  static constexpr uint32_t kReceiveTimeout = tm4c123::uart::kIntRt;

  // The UART's UARTIBRD, UARTFBRD and UARTLCRH. Until IBRD and FBRD are set,
  // bytes come as 8N1 at 115200, as on the simulated board.
  void set_up(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh);
  uint64_t frame_ns() const;

  // --- Receive side --------------------------------------------------------------
  // The far end puts bytes on the line from `now`, after those still arriving.
  void send(uint64_t now, std::string_view bytes);
  // When the front byte's stop bit arrives, or when the time-out rises.
  uint64_t next_arrival() const;
  uint64_t next_timeout() const;
  // The front byte's frame has ended at `at`: it leaves the line; then
  // either `received` (the receiver took it) or nothing (dropped).
  uint8_t arrive(uint64_t at);
  void received(uint64_t at);
  void time_out() { ris_ |= kReceiveTimeout; }
  // The firmware read a byte (`empty`: the FIFO is empty now), or cleared causes.
  void read(uint64_t now, bool empty);
  void clear(uint64_t now, uint32_t sources);
  uint32_t ris() const { return ris_; }
  bool fifo_enabled() const { return fifo_; }

  // --- Transmit side ----------------------------------------------------------------
  // When a byte put at `now` finds room in the transmit FIFO.
  uint64_t room_at(uint64_t now);
  // A byte goes into the FIFO at `now`; returns when its frame starts.
  uint64_t put(uint64_t now);
  // When the last frame sent has left the line.
  uint64_t sending_until() const { return tx_free_; }

 private:
  uint64_t bit_64ths() const;
  // Half full, UARTIFLS's reset trigger level.
  uint32_t trigger() const { return fifo_ ? tm4c123::uart::kFifoBytes / 2 : 1; }

  std::deque<std::pair<uint64_t, uint8_t>> inbound_;  // earliest start, byte
  uint64_t line_free_ = 0;                            // when the last frame in ended
  uint32_t level_ = 0;                                // bytes in the receive FIFO
  uint32_t ris_ = 0;
  uint64_t quiet_since_ = 0;
  uint32_t divisor_ = 0;  // 64 * IBRD + FBRD
  uint32_t frame_bits_ = 10;
  bool fifo_ = false;
  uint64_t tx_free_ = 0;
  std::deque<uint64_t> tx_starts_;  // frames still waiting in the transmit FIFO
};

}  // namespace phqemu
