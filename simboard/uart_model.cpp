// One UART of the simulated TM4C123 and its line.
#include "simboard/uart_model.h"

#include <algorithm>

#include "board/board.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

// Register offsets and fields (datasheet, UART register map).
constexpr uint32_t kDr = 0x000;    // UARTDR: a read takes a byte, a write puts one
constexpr uint32_t kFr = 0x018;    // UARTFR
constexpr uint32_t kIbrd = 0x024;  // UARTIBRD, integer part of the divisor
constexpr uint32_t kFbrd = 0x028;  // UARTFBRD, fraction in 64ths
constexpr uint32_t kLcrh = 0x02C;  // UARTLCRH, line control
constexpr uint32_t kCtl = 0x030;   // UARTCTL
constexpr uint32_t kIm = 0x038;    // UARTIM, interrupt mask
constexpr uint32_t kRis = 0x03C;   // UARTRIS, raw interrupt status
constexpr uint32_t kMis = 0x040;   // UARTMIS, masked interrupt status
constexpr uint32_t kIcr = 0x044;   // UARTICR, write 1 to clear

constexpr uint32_t kFrBusy = 1u << 3;
constexpr uint32_t kFrRxEmpty = 1u << 4;
constexpr uint32_t kFrTxFull = 1u << 5;
constexpr uint32_t kFrRxFull = 1u << 6;
constexpr uint32_t kFrTxEmpty = 1u << 7;
constexpr uint32_t kLcrhFifoEnable = 1u << 4;                   // UARTLCRH.FEN
constexpr uint32_t kCtlOn = (1u << 0) | (1u << 8) | (1u << 9);  // UARTEN, TXE, RXE

}  // namespace

Uart::Uart(Link link, Board& board, const SysCtl& sysctl, const Gpio& gpio, EventLog& log)
    : link_(link), board_(board), sysctl_(sysctl), gpio_(gpio), log_(log) {}

// --- Line timing ------------------------------------------------------------------

Cycles Uart::bit_64ths() const {
  // An unconfigured receiver still lets the far end's bytes pass at 115200.
  return divisor_64ths_ != 0 ? divisor_64ths_
                             : board::baud_divisor_64ths(kClockHz, board::kPassThroughRate);
}

Cycles Uart::next_arrival() const {
  if (inbound_.empty()) return kNever;
  return std::max(inbound_.front().earliest_start, line_free_) + frame();
}

Cycles Uart::next_timeout() const {
  if (rx_.empty() || (ris_ & board::kUartIntReceiveTimeout) != 0) return kNever;
  return quiet_since_ + timeout();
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
  if (next_timeout() <= now) ris_ |= board::kUartIntReceiveTimeout;
  reschedule();
}

void Uart::arrive(Cycles now) {
  const uint8_t byte = inbound_.front().byte;
  inbound_.pop_front();
  line_free_ = now;
  frames_in_.push_back({now - frame(), byte, static_cast<uint32_t>(bit_64ths())});
  if (!clocked() || !enabled_ || !gpio_.routes(link_, true)) return;
  if (rx_.size() >= depth()) {
    ++overruns_;
    return;
  }
  rx_.push(byte);
  received_.push_back({now, byte});
  log_.add(now, Event::Kind::Rx, link_, byte);
  quiet_since_ = now;
  if (rx_.size() == rx_trigger()) ris_ |= board::kUartIntReceive;
}

// The transmitter takes the next byte from its FIFO onto the wire.
void Uart::start_shift(Cycles now) {
  if (shifting_ || !enabled_ || tx_.empty()) return;
  shift_byte_ = tx_.front();
  tx_.pop();
  shifting_ = true;
  shift_end_ = now + frame();
  shift_on_wire_ = gpio_.routes(link_, false);
  if (shift_on_wire_) {
    frames_out_.push_back({now, shift_byte_, static_cast<uint32_t>(bit_64ths())});
    log_.add(now, Event::Kind::Tx, link_, shift_byte_);
  }
}

// --- Firmware side -------------------------------------------------------------------

void Uart::configure(uint32_t divisor_64ths, uint32_t format, Cycles now) {
  // UARTLCRH: WLEN bits 6:5 give 5 to 8 data bits, PEN bit 1 a parity bit,
  // STP2 bit 3 a second stop bit; one start bit.
  frame_bits_ = 1 + 5 + ((format >> 5) & 3) + ((format >> 1) & 1) + 1 + ((format >> 3) & 1);
  lcrh_ = format | kLcrhFifoEnable;
  divisor_64ths_ = divisor_64ths;
  fifo_enabled_ = true;
  enabled_ = true;
  start_shift(now);
  reschedule();
}

void Uart::clear_interrupts(uint32_t sources, Cycles now) {
  ris_ &= ~sources;
  if (sources & board::kUartIntReceiveTimeout) quiet_since_ = now;
  reschedule();
}

int32_t Uart::take(Cycles now) {
  if (rx_.empty()) return -1;
  const uint8_t byte = rx_.front();
  rx_.pop();
  quiet_since_ = now;
  if (rx_.size() < rx_trigger()) ris_ &= ~board::kUartIntReceive;
  if (rx_.empty()) ris_ &= ~board::kUartIntReceiveTimeout;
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

uint32_t Uart::read(uint32_t offset, Cycles now) {
  switch (offset) {
    case kDr:
      return static_cast<uint32_t>(std::max(take(now), int32_t{0}));
    case kFr:
      return (shifting_ || !tx_.empty() ? kFrBusy : 0) | (rx_.empty() ? kFrRxEmpty : 0) |
             (tx_.size() >= depth() ? kFrTxFull : 0) | (rx_.size() >= depth() ? kFrRxFull : 0) |
             (tx_.empty() ? kFrTxEmpty : 0);
    case kIbrd:
      return divisor_64ths_ >> 6;
    case kFbrd:
      return divisor_64ths_ & 0x3F;
    case kLcrh:
      return lcrh_;
    case kCtl:
      return enabled_ ? kCtlOn : 0;
    case kIm:
      return im_;
    case kRis:
      return raw_status();
    case kMis:
      return masked_status();
    default:
      unsupported("UART read at", base() + offset);
  }
}

void Uart::write(uint32_t offset, uint32_t value, Cycles now) {
  switch (offset) {
    case kDr:
      put(static_cast<uint8_t>(value), now);
      break;
    case kIm:
      im_ = value;
      break;
    case kIcr:
      clear_interrupts(value, now);
      break;
    default:
      unsupported("UART write at", base() + offset);
  }
}

}  // namespace sim
