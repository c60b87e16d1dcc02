// The QEMU runner's model of the links put into QEMU: each UART's line
// (qemurunner/uart_line.h) delivers its bytes into QEMU's receive FIFO at
// their stop bits' times and raises the causes the firmware sees through the
// QEMU routines; the transmit FIFO takes the firmware's bytes as it has room.
// The lines count cycles and the machine nanoseconds: here is where they meet.
#include <algorithm>

#include "hostio/le_words.h"
#include "qemurunner/machine_links.h"
#include "qemurunner/qemu_machine.h"

namespace phqemu {

using namespace links;
namespace uart = tm4c123::uart;
namespace gpio = tm4c123::gpio;
namespace scs = tm4c123::scs;

uint64_t Machine::next_line_event() const {
  Cycles next = kNever;
  for (const UartLine& line : lines_) {
    next = std::min({next, line.next_arrival(), line.next_timeout()});
  }
  return cycles_ns(next);
}

// The line settings the firmware gave the UART: divisor, frame, FIFO.
void Machine::read_line_setup(int link) {
  const std::vector<uint8_t> r = gdb_->read_memory(kUartBase[link] + uart::kIbrd, 12);
  lines_[link].set_up(hostio::le32(r.data()), hostio::le32(&r[4]), hostio::le32(&r[8]));
}

void Machine::update_request(int /*link*/) { request_dirty_ = true; }

// Writes the causes where the QEMU routines read them, and works out which
// link's interrupt request must be raised or withdrawn in the NVIC so that
// it is pending exactly while an enabled cause is raised, as the UART's
// level-sensitive request keeps it. Returns whether the NVIC must change.
bool Machine::prepare_requests() {
  if (!request_dirty_) return false;
  request_dirty_ = false;
  const std::vector<uint32_t> words =
      gdb_->read_words({im_address_, im_address_ + 4, scs::kNvicIspr0});
  const uint32_t pending = words[2];
  pend_ = unpend_ = 0;
  for (int link = 0; link < 2; ++link) {
    gdb_->write_word(ris_address_ + 4 * link, lines_[link].ris());
    const uint32_t mask = words[static_cast<size_t>(link)] & 0xFFFF;
    const uint32_t bit = scs::nvic_bit(kLinkInterrupt[link] - tm4c123::kFirstInterrupt);
    const bool want = (lines_[link].ris() & mask) != 0;
    if (want && (pending & bit) == 0) pend_ |= bit;
    if (!want && (pending & bit) != 0) unpend_ |= bit;
  }
  return (pend_ | unpend_) != 0;
}

// The gdb stub cannot write the NVIC: the processor runs
// qemu_runner_request, which does, and comes back. From an event's entry
// it goes back to the caller, so that the event is not seen twice.
// Inside an IT block it cannot leave; the change waits for the next stop.
void Machine::redirect_to_request() {
  GdbClient::Core core = gdb_->read_core();
  if ((core.xpsr & tm4c123::xpsr::kItIci) != 0) {
    request_dirty_ = true;
    return;
  }
  const auto site = sites_.find(pc_);
  const bool at_event = site != sites_.end() && (site->second.kind == Breakpoint::ReceiveEvent ||
                                                 site->second.kind == Breakpoint::TransmitEvent);
  const uint32_t back = at_event ? core.r[14] : pc_ | 1;
  gdb_->write_word(request_words_.resume_pc, back);
  request_return_ = back & ~1u;
  gdb_->write_word(request_words_.pend, pend_);
  gdb_->write_word(request_words_.unpend, unpend_);
  gdb_->write_register(15, request_words_.routine);
  pc_ = request_words_.routine;
  redirected_ = true;
}

// The front byte's stop bit has arrived: the receiver takes it, or drops it
// as the chip does when it is disabled or unrouted or its FIFO is full.
void Machine::deliver(int link, Cycles at) {
  UartLine& line = lines_[link];
  const uint8_t byte = line.arrive(at);
  const uint32_t base = kUartBase[link];
  const uint32_t port = kRxPort[link];
  const std::vector<uint32_t> r =
      gdb_->read_words({base + uart::kCtl, base + uart::kFr, base + uart::kIbrd, base + uart::kFbrd,
                        base + uart::kLcrh, port + gpio::kAfsel, port + gpio::kDen});
  const uint32_t ctl = r[0], fr = r[1];
  lines_[link].set_up(r[2], r[3], r[4]);
  const bool routed = (r[5] & r[6] & kRxPin[link]) != 0;
  if ((ctl & uart::kCtlUarten) == 0 || (ctl & uart::kCtlRxe) == 0 || !routed) return;
  if ((fr & uart::kFrRxff) != 0) return;  // an overrun
  inbound_.push_back(static_cast<Link>(link));
  send_all(qemu_->link(link), std::string(1, static_cast<char>(byte)));
  settle_inbound();
  char text[32];
  std::snprintf(text, sizeof text, "rx %s %02X", link_name(link), byte);
  add_event(text, cycles_ns(at));
  line.received(at);
  update_request(link);
}

// Everything due by now, in the simulated board's order: links in turn,
// each its arrival before its time-out; a time-out due before an arrival
// rises first.
void Machine::process_due_events() {
  for (;;) {
    const uint64_t now = now_ns();
    int link = -1;
    bool arrival = false;
    Cycles first = kNever;
    for (int i = 0; i < 2; ++i) {
      if (lines_[i].next_arrival() < first) {
        first = lines_[i].next_arrival();
        link = i;
        arrival = true;
      }
      if (lines_[i].next_timeout() < first) {
        first = lines_[i].next_timeout();
        link = i;
        arrival = false;
      }
    }
    if (link < 0 || cycles_ns(first) > now) return;
    stamp_events();
    if (arrival) {
      deliver(link, first);
    } else {
      lines_[link].time_out();
      update_request(link);
    }
  }
}

// At qemu_uart_receive_event: r0 the UART, r1 the causes cleared, r2 a byte read.
void Machine::on_receive_event() {
  const GdbClient::Core core = gdb_->read_core();
  const int link = core.r[0] == kUartBase[0] ? 0 : 1;
  const Cycles now = now_cycles();
  if (core.r[2] != 0) {
    lines_[link].read(now, (gdb_->read_word(kUartBase[link] + uart::kFr) & uart::kFrRxfe) != 0);
  }
  lines_[link].clear(now, core.r[1]);
  if (core.r[2] == 0 && core.r[1] == 0) read_line_setup(link);  // set up or mask changed
  update_request(link);
}

// At qemu_uart_transmit_event, r0 the UART: the byte goes into the chip's
// transmit FIFO, once that has room, and onto the line once the frame
// before it has left. (While the FIFO is full, bytes arrive and time-outs
// rise at their times, but an interrupt waits for the byte to be taken.)
// Returns whether the deadline came first: the processor stays at the event,
// the byte not yet taken, and the next run goes on waiting there.
bool Machine::on_transmit_event(uint64_t deadline_ns) {
  const int link = gdb_->read_register(0) == kUartBase[0] ? 0 : 1;
  UartLine& line = lines_[link];
  transmit_held_ = false;
  for (;;) {
    const uint64_t now = now_ns();
    const Cycles on_line = sim::nearest_cycle(now);
    const Cycles room = line.room_at(on_line);
    if (room <= on_line) break;
    transmit_held_ = now >= deadline_ns;
    if (transmit_held_) return true;
    stamp_events();
    credit_to(std::min({cycles_ns(room), next_line_event(), deadline_ns}));
    process_due_events();
  }
  put_on_line(link);
  ++hooked_[link];
  // The link's allowance ran out, or the firmware's start-up cleared it.
  allowance_written_ = false;
  return false;
}

// A byte goes into the link's transmit FIFO now, and is logged when its
// frame starts.
void Machine::put_on_line(int link) {
  tx_log_times_[link].push_back(cycles_ns(lines_[link].put(now_cycles())));
}

// How many bytes each link's transmit FIFO takes at once, left where the
// QEMU routines read it (none while the instructions take board time, as
// each byte then waits for the instructions before it).
void Machine::grant_allowances() {
  if (allowance_address_ == 0) return;
  uint32_t allowance[2] = {0, 0};
  if (!instruction_time_) {
    const Cycles now = now_cycles();
    constexpr uint32_t kMost = 32;  // beyond the 16-byte FIFO: bytes that start at once
    for (int link = 0; link < 2; ++link) {
      UartLine line = lines_[link];
      while (allowance[link] < kMost && line.room_at(now) <= now) {
        line.put(now);
        ++allowance[link];
      }
    }
  }
  if (allowance_written_ && allowance[0] == allowance_[0] && allowance[1] == allowance_[1]) return;
  std::vector<uint8_t> words(4 * std::size(allowance));
  for (size_t i = 0; i < std::size(allowance); ++i) hostio::put_le32(&words[4 * i], allowance[i]);
  gdb_->write_memory(allowance_address_, words);
  allowance_[0] = allowance[0];
  allowance_[1] = allowance[1];
  allowance_written_ = true;
}

}  // namespace phqemu
