// The UART line model's timing and state changes.
#include "qemurunner/uart_line.h"

#include <algorithm>

#include "board/tm4c123_registers.h"

namespace phqemu {

namespace {

namespace rules = sim::line_rules;

// The transmit FIFO is taken as on from the first byte: the QEMU routines'
// UART set-up turns FEN on.
constexpr uint32_t kTransmitFifo = rules::fifo_depth(true);

}  // namespace

void UartLine::set_up(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh) {
  timing_ = rules::line_timing(rules::divisor_64ths(ibrd, fbrd), lcrh);
  fifo_ = (lcrh & tm4c123::uart::kLcrhFen) != 0;
}

void UartLine::send(Cycles now, std::string_view bytes) {
  for (char c : bytes) inbound_.emplace_back(now, static_cast<uint8_t>(c));
}

Cycles UartLine::next_arrival() const {
  if (inbound_.empty()) return kNever;
  return std::max(inbound_.front().first, line_free_) + timing_.frame();
}

Cycles UartLine::next_timeout() const { return causes_.next_timeout(level_, timing_); }

uint8_t UartLine::arrive(Cycles at) {
  const uint8_t byte = inbound_.front().second;
  inbound_.pop_front();
  line_free_ = at;
  return byte;
}

void UartLine::received(Cycles at) {
  ++level_;
  causes_.arrived(at, level_, fifo_);
}

void UartLine::read(Cycles now, bool empty) {
  if (level_ > 0) --level_;
  if (empty) level_ = 0;
  causes_.read(now, level_, fifo_);
}

Cycles UartLine::room_at(Cycles now) {
  while (!tx_starts_.empty() && tx_starts_.front() <= now) tx_starts_.pop_front();
  if (tx_starts_.size() < kTransmitFifo) return now;
  return tx_starts_[tx_starts_.size() - kTransmitFifo];
}

Cycles UartLine::put(Cycles now) {
  const Cycles start = std::max(now, tx_free_);
  tx_free_ = start + timing_.frame();
  tx_starts_.push_back(start);
  return start;
}

}  // namespace phqemu
