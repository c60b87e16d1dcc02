// One UART of the simulated TM4C123 and its line.
#include "simboard/uart_model.h"

#include <algorithm>

#include "board/board.h"
#include "board/tm4c123_registers.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

namespace u = tm4c123::uart;

constexpr uint32_t kCtlOn = u::kCtlUarten | u::kCtlTxe | u::kCtlRxe;

}  // namespace

Uart::Uart(Link link, Board& board, const SysCtl& sysctl, const Gpio& gpio, EventLog& log)
    : link_(link), board_(board), sysctl_(sysctl), gpio_(gpio), log_(log) {}

// --- Line timing ------------------------------------------------------------------

Cycles Uart::next_arrival() const {
  if (inbound_.empty()) return kNever;
  return std::max(inbound_.front().earliest_start, line_free_) + timing_.frame();
}

Cycles Uart::next_timeout() const {
  return causes_.next_timeout(static_cast<uint32_t>(rx_.size()), timing_);
}

void Uart::reschedule() {
  next_event_ = std::min(std::min(shifting_ ? shift_end_ : kNever, next_arrival()), next_timeout());
}

void Uart::send_at(Cycles at, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) inbound_.push_back({at, bytes[i]});
  reschedule();
}

// --- Events ------------------------------------------------------------------------

void Uart::run_due(Cycles now) {
  if (shifting_ && shift_end_ <= now) {
    shifting_ = false;
    if (shift_on_wire_ && far_end_ != nullptr) far_end_->hear(board_, shift_byte_);
    start_shift(now);
  }
  if (far_end_ != nullptr && far_end_->next_event() <= now) far_end_->run(board_);
  if (next_arrival() <= now) arrive(now);
  if (next_timeout() <= now) causes_.time_out();
  reschedule();
}

void Uart::arrive(Cycles now) {
  const uint8_t byte = inbound_.front().byte;
  inbound_.pop_front();
  line_free_ = now;
  frames_in_.push_back({now - timing_.frame(), byte, timing_.divisor_64ths});
  if (!clocked() || !enabled_ || !gpio_.routes(link_, true)) return;
  if (rx_.size() >= depth()) {
    ++overruns_;
    return;
  }
  rx_.push(byte);
  received_.push_back({now, byte});
  log_.add(now, Event::Kind::Rx, link_, byte);
  causes_.arrived(now, static_cast<uint32_t>(rx_.size()), fifo_enabled_);
}

// The transmitter takes the next byte from its FIFO onto the wire.
void Uart::start_shift(Cycles now) {
  if (shifting_ || !enabled_ || tx_.empty()) return;
  shift_byte_ = tx_.front();
  tx_.pop();
  shifting_ = true;
  shift_end_ = now + timing_.frame();
  shift_on_wire_ = gpio_.routes(link_, false);
  if (shift_on_wire_) {
    frames_out_.push_back({now, shift_byte_, timing_.divisor_64ths});
    log_.add(now, Event::Kind::Tx, link_, shift_byte_);
  }
}

// --- Firmware side -------------------------------------------------------------------

void Uart::configure(uint32_t divisor_64ths, uint32_t format, Cycles now) {
  timing_ = line_rules::line_timing(divisor_64ths, format);
  lcrh_ = format | u::kLcrhFen;
  divisor_64ths_ = divisor_64ths;
  fifo_enabled_ = true;
  enabled_ = true;
  start_shift(now);
  reschedule();
}

void Uart::clear_interrupts(uint32_t sources, Cycles now) {
  causes_.clear(now, sources);
  reschedule();
}

int32_t Uart::take(Cycles now) {
  if (rx_.empty()) return -1;
  const uint8_t byte = rx_.front();
  rx_.pop();
  causes_.read(now, static_cast<uint32_t>(rx_.size()), fifo_enabled_);
  reschedule();
  return byte;
}

bool Uart::put(uint8_t byte, Cycles now) {
  if (tx_.size() >= depth()) return false;
  tx_.push(byte);
  ++accepted_;
  start_shift(now);
  reschedule();
  return true;
}

std::optional<uint32_t> Uart::peek(uint32_t offset) const {
  switch (offset & ~3u) {
    case u::kDr:
      return rx_.empty() ? 0u : rx_.front();
    case u::kFr:
      return (shifting_ || !tx_.empty() ? u::kFrBusy : 0) | (rx_.empty() ? u::kFrRxfe : 0) |
             (tx_.size() >= depth() ? u::kFrTxff : 0) | (rx_.size() >= depth() ? u::kFrRxff : 0) |
             (tx_.empty() ? u::kFrTxfe : 0);
    case u::kIbrd:
      return u::kIbrdDivint.get(divisor_64ths_ >> 6);
    case u::kFbrd:
      return u::kFbrdDivfrac.get(divisor_64ths_);
    case u::kLcrh:
      return lcrh_;
    case u::kCtl:
      return enabled_ ? kCtlOn : 0;
    case u::kIm:
      return im_;
    case u::kRis:
      return raw_status();
    case u::kMis:
      return masked_status();
    default:
      return std::nullopt;
  }
}

// A read of UARTDR takes the byte it shows.
uint32_t Uart::read(uint32_t offset, Cycles now) {
  const std::optional<uint32_t> value = peek(offset);
  if (!value) unsupported("UART read at", base() + offset);
  if ((offset & ~3u) == u::kDr) take(now);
  return *value;
}

Refused Uart::write(uint32_t offset, uint32_t value, Cycles now) {
  switch (offset) {
    case u::kDr:
      put(static_cast<uint8_t>(value), now);
      return std::nullopt;
    case u::kIm:
      im_ = value;
      return std::nullopt;
    case u::kIcr:
      clear_interrupts(value, now);
      return std::nullopt;
    default:
      return Refusal{"UART write at", base() + offset};
  }
}

}  // namespace sim
