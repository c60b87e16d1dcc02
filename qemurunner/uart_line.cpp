// The UART line model's timing and state changes.
#include "qemurunner/uart_line.h"

#include <algorithm>

#include "board/board.h"

namespace phqemu {

namespace {

// Board time in cycles of the 16 MHz clock: 62.5 ns each.
constexpr uint64_t cycles_ns(uint64_t cycles) { return cycles * 125 / 2; }
constexpr uint32_t kDefaultDivisor =
    board::baud_divisor_64ths(tm4c123::sysctl::kPioscHz, board::kPassThroughRate);

namespace uart = tm4c123::uart;

}  // namespace

void UartLine::set_up(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh) {
  divisor_ = 64 * uart::kIbrdDivint.get(ibrd) + uart::kFbrdDivfrac.get(fbrd);
  // A start bit, WLEN's 5 to 8 data bits, a parity bit with PEN, a stop bit
  // and a second one with STP2.
  const auto bit = [lcrh](uint32_t flag) -> uint32_t { return (lcrh & flag) != 0 ? 1 : 0; };
  frame_bits_ = divisor_ == 0 ? 10
                              : 1 + 5 + uart::kLcrhWlen.get(lcrh) + bit(uart::kLcrhPen) + 1 +
                                    bit(uart::kLcrhStp2);
  fifo_ = (lcrh & uart::kLcrhFen) != 0;
}

// One bit lasts 16 * (IBRD + FBRD / 64) cycles (datasheet, UART baud-rate generation).
uint64_t UartLine::bit_64ths() const { return divisor_ != 0 ? divisor_ : kDefaultDivisor; }

uint64_t UartLine::frame_ns() const { return cycles_ns((frame_bits_ * bit_64ths() + 2) / 4); }

void UartLine::send(uint64_t now, std::string_view bytes) {
  for (char c : bytes) inbound_.emplace_back(now, static_cast<uint8_t>(c));
}

uint64_t UartLine::next_arrival() const {
  if (inbound_.empty()) return kNever;
  return std::max(inbound_.front().first, line_free_) + frame_ns();
}

// The receive time-out: 32 bit periods (datasheet, UARTRIS.RTRIS).
uint64_t UartLine::next_timeout() const {
  if (level_ == 0 || (ris_ & kReceiveTimeout) != 0) return kNever;
  return quiet_since_ + cycles_ns(8 * bit_64ths());
}

uint8_t UartLine::arrive(uint64_t at) {
  const uint8_t byte = inbound_.front().second;
  inbound_.pop_front();
  line_free_ = at;
  return byte;
}

void UartLine::received(uint64_t at) {
  ++level_;
  quiet_since_ = at;
  if (level_ == trigger()) ris_ |= kReceive;
}

void UartLine::read(uint64_t now, bool empty) {
  quiet_since_ = now;
  if (level_ > 0) --level_;
  if (empty) level_ = 0;
  if (level_ < trigger()) ris_ &= ~kReceive;
  if (level_ == 0) ris_ &= ~kReceiveTimeout;
}

void UartLine::clear(uint64_t now, uint32_t sources) {
  ris_ &= ~sources;
  if ((sources & kReceiveTimeout) != 0) quiet_since_ = now;
}

uint64_t UartLine::room_at(uint64_t now) {
  while (!tx_starts_.empty() && tx_starts_.front() <= now) tx_starts_.pop_front();
  if (tx_starts_.size() < uart::kFifoBytes) return now;
  return tx_starts_[tx_starts_.size() - uart::kFifoBytes];
}

uint64_t UartLine::put(uint64_t now) {
  const uint64_t start = std::max(now, tx_free_);
  tx_free_ = start + frame_ns();
  tx_starts_.push_back(start);
  return start;
}

}  // namespace phqemu
