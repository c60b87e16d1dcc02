// One UART of the simulated TM4C123 with its line: the 16-byte receive and
// transmit FIFOs, the transmit shift register, the line rate of its baud-rate
// generator, the receive trigger at half full, the receive time-out (by the
// rules of simboard/uart_line_rules.h), overruns, and what sits at the line's
// far end. Board time moves in the scheduler; the UART says when its next
// event is due and handles what is due now.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "board/board.h"
#include "simboard/board_time.h"
#include "simboard/event_log.h"
#include "simboard/far_end.h"
#include "simboard/gpio_model.h"
#include "simboard/sysctl_model.h"
#include "simboard/uart_line_rules.h"
#include "simboard/unsupported.h"

namespace sim {

class Board;

class Uart {
 public:
  Uart(Link link, Board& board, const SysCtl& sysctl, const Gpio& gpio, EventLog& log);

  // --- The line's far end ---------------------------------------------------
  // Bytes whose start bits begin no earlier than `at`, back to back at this
  // UART's rate, after the bytes still arriving.
  void send_at(Cycles at, const uint8_t* bytes, size_t size);
  void attach(FarEnd* far_end) { far_end_ = far_end; }
  FarEnd* far_end() const { return far_end_; }

  // --- Scheduling -----------------------------------------------------------
  // The UART's own next event: a frame sent, a frame arrived, a time-out.
  Cycles next_event() const { return next_event_; }
  // Handles what is due at `now`: the transmitter first, then the far end's
  // timed work, then an arrival, then the time-out.
  void run_due(Cycles now);

  // --- The firmware's view (the ROM's UART operations) ------------------------
  bool clocked() const { return sysctl_.uart_clocked(static_cast<uint32_t>(link_)); }
  // Line rate as 64 * IBRD + FBRD and line format as UARTLCRH; the FIFOs,
  // transmitter and receiver on.
  void configure(uint32_t divisor_64ths, uint32_t format, Cycles now);
  void enable_interrupts(uint32_t sources) { im_ |= sources; }  // moves no event
  uint32_t raw_status() const { return causes_.raw(); }
  uint32_t masked_status() const { return causes_.raw() & im_; }
  void clear_interrupts(uint32_t sources, Cycles now);
  bool byte_waiting() const { return !rx_.empty(); }
  int32_t take(Cycles now);            // -1 when the receive FIFO is empty
  bool put(uint8_t byte, Cycles now);  // false: the transmit FIFO is full
  // The UART's request to the interrupt controller.
  bool interrupt_line() const { return clocked() && masked_status() != 0; }

  // Register-level access (datasheet, UART register map). A register's word
  // by its offset, without a read's side effects: UARTDR shows the receive
  // FIFO's first byte (0 when it is empty) where a read takes it. None where
  // the register is not modelled.
  std::optional<uint32_t> peek(uint32_t offset) const;
  uint32_t read(uint32_t offset, Cycles now);
  [[nodiscard]] Refused write(uint32_t offset, uint32_t value, Cycles now);

  // --- What happened on the line ------------------------------------------------
  const std::vector<Frame>& frames(Direction direction) const {
    return direction == Direction::FromBoard ? frames_out_.entries() : frames_in_.entries();
  }
  const std::vector<WireByte>& received() const { return received_.entries(); }
  int overruns() const { return overruns_; }
  size_t accepted() const { return accepted_; }

 private:
  // A FIFO of the UART's 16 entries (1 with the FIFOs off).
  class Fifo {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    uint8_t front() const { return bytes_[head_]; }
    void push(uint8_t byte) {
      bytes_[(head_ + size_) % bytes_.size()] = byte;
      ++size_;
    }
    void pop() {
      head_ = (head_ + 1) % bytes_.size();
      --size_;
    }

   private:
    std::array<uint8_t, tm4c123::uart::kFifoBytes> bytes_{};
    size_t head_ = 0, size_ = 0;
  };

  uint32_t base() const {
    return link_ == Link::Operator ? board::kOperatorLink : board::kSensorLink;
  }
  size_t depth() const { return line_rules::fifo_depth(fifo_enabled_); }
  Cycles next_arrival() const;
  Cycles next_timeout() const;
  void start_shift(Cycles now);
  void arrive(Cycles now);
  // Every change of state that can move the next event ends here.
  void reschedule();

  Link link_;
  Board& board_;
  const SysCtl& sysctl_;
  const Gpio& gpio_;
  EventLog& log_;

  bool enabled_ = false, fifo_enabled_ = false;
  uint32_t divisor_64ths_ = 0;  // 64 * IBRD + FBRD; 0 until configured
  line_rules::LineTiming timing_;
  uint32_t lcrh_ = 0;
  uint32_t im_ = 0;
  line_rules::ReceiveCauses causes_;
  Fifo rx_, tx_;
  bool shifting_ = false, shift_on_wire_ = false;
  uint8_t shift_byte_ = 0;
  Cycles shift_end_ = 0;
  struct Inbound {
    Cycles earliest_start;
    uint8_t byte;
  };
  std::deque<Inbound> inbound_;
  Cycles line_free_ = 0;
  GrowingLog<WireByte> received_;
  GrowingLog<Frame> frames_out_, frames_in_;
  FarEnd* far_end_ = nullptr;
  Cycles next_event_ = kNever;
  size_t accepted_ = 0;
  int overruns_ = 0;
};

}  // namespace sim
