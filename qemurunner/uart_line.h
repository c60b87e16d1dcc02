// One UART and its line as the chip has them, in board time counted in cycles
// of the 16 MHz clock, by the rules the simulated board's UART keeps
// (simboard/uart_line_rules.h): frames back to back at the rate the firmware
// set, the receive FIFO's fill and causes (the receive cause at the trigger
// level, the time-out 32 bit periods after the last arrival, read or
// time-out clear), and the 16-byte transmit FIFO in front of the line.
// QEMU's UART has none of this; the runner keeps it here and hands the bytes
// to QEMU one at a time. The machine, which counts nanoseconds, converts at
// its calls (qemurunner/machine_links.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>

#include "simboard/board_time.h"
#include "simboard/uart_line_rules.h"

namespace phqemu {

using sim::Cycles;

class UartLine {
 public:
  static constexpr Cycles kNever = sim::kNever;
  static constexpr uint32_t kReceive = sim::line_rules::kReceive;
  static constexpr uint32_t kReceiveTimeout = sim::line_rules::kReceiveTimeout;

  // The UART's UARTIBRD, UARTFBRD and UARTLCRH. Until IBRD and FBRD are set,
  // bytes come as 8N1 at 115200, as on the simulated board.
  void set_up(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh);

  // --- Receive side --------------------------------------------------------------
  // The far end puts bytes on the line from `now`, after those still arriving.
  void send(Cycles now, std::string_view bytes);
  // When the front byte's stop bit arrives, or when the time-out rises.
  Cycles next_arrival() const;
  Cycles next_timeout() const;
  // The front byte's frame has ended at `at`: it leaves the line; then
  // either `received` (the receiver took it) or nothing (dropped).
  uint8_t arrive(Cycles at);
  void received(Cycles at);
  void time_out() { causes_.time_out(); }
  // The firmware read a byte (`empty`: the FIFO is empty now), or cleared causes.
  void read(Cycles now, bool empty);
  void clear(Cycles now, uint32_t sources) { causes_.clear(now, sources); }
  uint32_t ris() const { return causes_.raw(); }
  bool fifo_enabled() const { return fifo_; }

  // --- Transmit side ----------------------------------------------------------------
  // When a byte put at `now` finds room in the transmit FIFO.
  Cycles room_at(Cycles now);
  // A byte goes into the FIFO at `now`; returns when its frame starts.
  Cycles put(Cycles now);
  // When the last frame sent has left the line.
  Cycles sending_until() const { return tx_free_; }

 private:
  sim::line_rules::LineTiming timing_;
  bool fifo_ = false;
  std::deque<std::pair<Cycles, uint8_t>> inbound_;  // earliest start, byte
  Cycles line_free_ = 0;                            // when the last frame in ended
  uint32_t level_ = 0;                              // bytes in the receive FIFO
  sim::line_rules::ReceiveCauses causes_;
  Cycles tx_free_ = 0;
  std::deque<Cycles> tx_starts_;  // frames still waiting in the transmit FIFO
};

}  // namespace phqemu
