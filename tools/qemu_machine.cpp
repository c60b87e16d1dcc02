// The runner's machine: connecting its parts, running to a deadline or to
// idle, resets, the interactive terminal and the stack's high-water mark.
#include "tools/qemu_machine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "tools/write_all.h"

namespace phqemu {

namespace {

constexpr uint32_t kPortF = 0x40025000;                      // GPIO port F, the activity LED's
constexpr int kLedPin = 2;                                   // PF2
constexpr uint32_t kUartBase[2] = {0x4000C000, 0x4000D000};  // UART0, UART1
constexpr uint32_t kUartFr = 0x018;                          // UARTFR
constexpr uint32_t kFrRxEmpty = 1u << 4;
constexpr uint32_t kNvicEnable = 0xE000E100;   // ISER0
constexpr uint32_t kNvicPending = 0xE000E200;  // ISPR0
constexpr uint32_t kStackPaint = 0x57AC57AC;

// PL011 registers that QEMU 7.2's model keeps across a system reset, with
// their reset values (datasheet, UART register map): UARTLCRH, UARTIBRD,
// UARTFBRD, UARTIFLS (half full both ways), UARTIM, UARTCTL (TXE and RXE set,
// UARTEN clear), UARTDMACTL; and UARTICR, written with every source.
constexpr std::pair<uint32_t, uint32_t> kUartResetValues[] = {
    {0x02C, 0x000}, {0x024, 0x000}, {0x028, 0x000}, {0x034, 0x012},
    {0x038, 0x000}, {0x030, 0x300}, {0x048, 0x000}, {0x044, 0x7FF}};

const char* link_name(int link) { return link == 0 ? "operator" : "sensor"; }

uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// --- Start -----------------------------------------------------------------------------

Machine::Machine(const std::string& elf_path, bool interactive, const std::string& qemu_program)
    : image_(elf_path), record_events_(!interactive) {
  for (const char* name : {"FaultISR", "IntDefaultHandler", "NmiSR", "_exit"}) {
    const elf::Symbol* s = image_.symbol(name);
    if (s == nullptr) throw std::runtime_error(elf_path + " has no " + name);
    sites_[s->value & ~1u] = {Breakpoint::Park, name == std::string("_exit") ? "exit" : name};
  }
  if (!interactive) {
    const std::optional<uint32_t> idle = elf::branch_to_itself(image_, "main");
    if (!idle) throw std::runtime_error(elf_path + ": main has no idle loop");
    sites_[*idle] = {Breakpoint::IdleLoop, "idle loop"};
    // UARTIntStatus(uint32_t, bool), polled by collect_line while it waits.
    if (const elf::Symbol* poll = image_.symbol_prefixed("_Z13UARTIntStatus")) {
      sites_[poll->value & ~1u] = {Breakpoint::ReceivePoll, "receive poll"};
    }
  }
  QemuProcess::Options options;
  options.program = qemu_program;
  options.wall_clock = interactive;
  options.extra_arguments = QemuTrace::arguments();
  qemu_.emplace(elf_path, options);
  connect();
}

void Machine::connect() {
  pump_.add(
      qemu_->trace(), [this](std::string_view data) { take_trace(data); },
      [this] { qemu_ended(); });
  for (int link = 0; link < 2; ++link) {
    pump_.add(
        qemu_->link(link), [this, link](std::string_view data) { take_link_bytes(link, data); },
        [this] { qemu_ended(); });
  }
  gdb_.emplace(pump_, qemu_->gdb(), [this] { qemu_ended(); });
  qmp_.emplace(pump_, qemu_->qmp(), [this] { qemu_ended(); });

  // QMP (whose greeting passes as neither reply nor event): capabilities,
  // then the QOM path of GPIO port F, which names the device in its trace lines.
  qmp_->command(R"({"execute": "qmp_capabilities"})");
  const std::string devices =
      qmp_->command(R"({"execute": "qom-list", "arguments": {"path": "/machine/unattached"}})");
  std::string led_device;
  for (size_t at = 0; (at = devices.find("\"name\": \"", at)) != std::string::npos;) {
    at += 9;
    const std::string name = devices.substr(at, devices.find('"', at) - at);
    const size_t type = devices.find("\"type\": \"", at);
    if (devices.compare(type + 9, 21, "child<pl061_luminary>") != 0) continue;
    const std::string path = "/machine/unattached/" + name;
    const std::string address = qmp_->command(R"({"execute": "qom-get", "arguments": {"path": ")" +
                                              path + R"(/pl061[0]", "property": "addr"}})");
    if (qmp_number(address, "return") == kPortF) led_device = path;
  }
  if (led_device.empty()) throw std::runtime_error("QEMU: GPIO port F not found");
  trace_.watch_led(led_device, kLedPin);

  gdb_->command("?");
  for (const auto& [address, site] : sites_) gdb_->set_breakpoint(address);
  pc_ = gdb_->read_register(15);
}

// A channel closed: QEMU ended, and its last words are on its standard error.
void Machine::qemu_ended() {
  char buffer[4096];
  for (ssize_t n; (n = read(qemu_->trace(), buffer, sizeof buffer)) > 0;) {
    trace_.take(std::string_view(buffer, static_cast<size_t>(n)));
  }
  throw std::runtime_error("QEMU ended unexpectedly\n" + trace_.messages());
}

// --- What QEMU says ----------------------------------------------------------------------

void Machine::take_link_bytes(int link, std::string_view data) {
  out_[link].append(data);
  for (char c : data) {
    char text[32];
    std::snprintf(text, sizeof text, "tx %s %02X", link_name(link), static_cast<unsigned char>(c));
    add_event(text);
  }
}

// The trace's received bytes are the bytes sent, in order: the line names
// no UART, but the runner sends to one link at a time.
void Machine::take_trace(std::string_view data) {
  trace_.take(data);
  for (const TraceEvent& e : trace_.events()) {
    if (e.kind == TraceEvent::Kind::Led) {
      add_event(e.led_on ? "led on" : "led off");
      continue;
    }
    if (inbound_.empty()) continue;
    const Link link = inbound_.front();
    inbound_.pop_front();
    char text[32];
    std::snprintf(text, sizeof text, "rx %s %02X", link_name(static_cast<int>(link)), e.byte);
    add_event(text);
  }
}

void Machine::add_event(std::string text) {
  if (record_events_) events_.push_back({0, std::move(text)});
}

void Machine::stamp_events() {
  while (stamped_ < events_.size()) {
    const size_t end = events_.size();
    const uint64_t at = now_ns() / 1000;
    for (; stamped_ < end; ++stamped_) events_[stamped_].at_us = at;
  }
}

uint64_t Machine::now_ns() { return qmp_->icount() * kNsPerInstruction + credited_ns_ - epoch_ns_; }

// --- Holding the processor -------------------------------------------------------------------

void Machine::wait_for_stop() {
  for (;;) {
    const std::string reply = gdb_->reply();
    if (!reply.empty() && (reply[0] == 'T' || reply[0] == 'S')) break;
    if (!reply.empty() && (reply[0] == 'W' || reply[0] == 'X')) {
      throw std::runtime_error("QEMU: the machine ended\n" + trace_.messages());
    }
  }
  running_ = false;
  pc_ = gdb_->read_register(15);
}

void Machine::halt() {
  if (!running_) return;
  gdb_->interrupt();
  wait_for_stop();
  // QEMU wrote what the processor sent before it stopped: take it all.
  pump_.drain();
}

// From a breakpoint, the instruction there is stepped over with the
// breakpoint lifted first; QEMU steps with interrupts held off.
void Machine::resume() {
  if (sites_.contains(pc_) && pc_ != lifted_) {
    const uint32_t at = pc_;
    gdb_->clear_breakpoint(at);
    gdb_->send("s");
    wait_for_stop();
    gdb_->set_breakpoint(at);
  }
  gdb_->send("c");
  running_ = true;
}

// --- Running ---------------------------------------------------------------------------------

void Machine::send(Link link, const std::string& bytes) {
  if (bytes.empty()) return;
  halt();
  for (size_t i = 0; i < bytes.size(); ++i) inbound_.push_back(link);
  write_all(qemu_->link(static_cast<int>(link)), bytes.data(), bytes.size());
}

// With the processor halted, waits until every byte sent is in a UART's
// FIFO; bytes that a full (or, FIFOs off, occupied) receiver cannot take
// stay in the socket, and once none has moved for a second they count as
// waiting on the wire. QEMU moves the others within milliseconds.
void Machine::settle_inbound() {
  uint64_t quiet_since = wall_ms();
  while (!inbound_.empty() && wall_ms() - quiet_since < 1000) {
    const size_t before = inbound_.size();
    pump_.pump(5);
    if (inbound_.size() != before) quiet_since = wall_ms();
  }
}

bool Machine::idle_at(const Site& site) {
  switch (site.kind) {
    case Breakpoint::IdleLoop:
      // Idle unless an enabled interrupt is pending, which the next
      // instruction would take.
      return (gdb_->read_word(kNvicEnable) & gdb_->read_word(kNvicPending)) == 0;
    case Breakpoint::ReceivePoll:
      return (gdb_->read_word(gdb_->read_register(0) + kUartFr) & kFrRxEmpty) != 0;
    case Breakpoint::Park:
      break;
  }
  return false;
}

// A receive poll that finds a byte (or a status) goes on without a stop at
// each turn: its breakpoint is lifted for a while of board time, twice as
// long each time in a row that the poll is found busy, up to a second.
void Machine::lift_breakpoint() {
  gdb_->clear_breakpoint(pc_);
  lifted_ = pc_;
  lifted_until_ns_ = now_ns() + lift_ns_;
  lift_ns_ = std::min<uint64_t>(2 * lift_ns_, 1'000'000'000);
}

void Machine::restore_breakpoint() {
  if (lifted_ == 0) return;
  gdb_->set_breakpoint(lifted_);
  lifted_ = 0;
}

Stop Machine::run_until(uint64_t deadline_ns, bool stop_when_idle) {
  restore_breakpoint();
  settle_inbound();
  for (;;) {
    if (now_ns() >= deadline_ns) {
      halt();
      stamp_events();
      return Stop::Time;
    }
    resume();
    while (running_) {
      pump_.pump(1);
      stamp_events();
      if (gdb_->has_packet()) {
        wait_for_stop();
      } else if (now_ns() >= deadline_ns) {
        halt();
        stamp_events();
        return Stop::Time;
      } else if (lifted_ != 0 && now_ns() >= lifted_until_ns_) {
        halt();
        restore_breakpoint();
      }
    }
    stamp_events();
    const auto site = sites_.find(pc_);
    if (site == sites_.end()) continue;
    if (site->second.kind == Breakpoint::Park) {
      parked_in_ = site->second.name;
      add_event("halt " + parked_in_);
      stamp_events();
      return Stop::Parked;
    }
    settle_inbound();
    stamp_events();
    if (!idle_at(site->second)) {
      if (site->second.kind == Breakpoint::ReceivePoll) lift_breakpoint();
      continue;
    }
    lift_ns_ = kFirstLiftNs;
    if (stop_when_idle) return Stop::Idle;
    const uint64_t now = now_ns();
    if (deadline_ns != kNever && deadline_ns > now) credited_ns_ += deadline_ns - now;
    return Stop::Time;
  }
}

// --- Reset -----------------------------------------------------------------------------------

void Machine::reset() {
  halt();
  // Whatever QEMU wrote before the reset belongs to the session that ends.
  pump_.drain();
  qmp_->clear_events();
  qmp_->command(R"({"execute": "system_reset"})");
  // QEMU resets in its main loop after the reply; its RESET event says it is done.
  qmp_->wait_for_event("RESET");
  qmp_->clear_events();
  // The receive FIFOs, and the bytes still on their way to them, are emptied
  // by reads of the data register; then the registers get their reset values.
  for (const uint32_t base : kUartBase) {
    for (int quiet = 0; quiet < 3;) {
      if ((gdb_->read_word(base + kUartFr) & kFrRxEmpty) == 0) {
        gdb_->read_word(base);
        quiet = 0;
      } else if (!pump_.pump(inbound_.empty() ? 0 : 5)) {
        ++quiet;
      }
    }
    for (const auto& [offset, value] : kUartResetValues) gdb_->write_word(base + offset, value);
  }
  pump_.drain();
  pc_ = gdb_->read_register(15);
  for (std::string& out : out_) out.clear();
  inbound_.clear();
  events_.clear();
  stamped_ = 0;
  trace_.reset_led();
  parked_in_.clear();
  restore_breakpoint();
  lift_ns_ = kFirstLiftNs;
  credited_ns_ = 0;
  epoch_ns_ = 0;
  epoch_ns_ = now_ns();
}

// --- Interactive -----------------------------------------------------------------------------

bool Machine::run_interactive(int in_fd, int out_fd) {
  constexpr char kQuit = 0x1D;  // Ctrl-]
  bool ended = false;
  pump_.add(
      in_fd,
      [this, &ended](std::string_view typed) {
        const size_t quit = typed.find(kQuit);
        const std::string_view bytes = typed.substr(0, quit);
        write_all(qemu_->link(0), bytes.data(), bytes.size());
        if (quit != std::string_view::npos) ended = true;
      },
      [&ended] { ended = true; });
  size_t shown = 0;
  resume();
  bool parked = false;
  while (!ended && !parked) {
    pump_.pump(10);
    const std::string& out = out_[0];
    if (out.size() > shown) {
      write_all(out_fd, out.data() + shown, out.size() - shown);
      shown = out.size();
    }
    if (gdb_->has_packet()) {
      wait_for_stop();
      const auto site = sites_.find(pc_);
      if (site != sites_.end() && site->second.kind == Breakpoint::Park) {
        parked_in_ = site->second.name;
        parked = true;
      } else {
        resume();
      }
    }
  }
  pump_.remove(in_fd);
  return parked;
}

// --- Stack -----------------------------------------------------------------------------------

void Machine::paint_stack() {
  const elf::Section* stack = image_.section(".stack");
  if (stack == nullptr) throw std::runtime_error("the image has no .stack section");
  std::vector<uint8_t> paint(stack->size);
  for (size_t i = 0; i < paint.size(); ++i)
    paint[i] = static_cast<uint8_t>(kStackPaint >> (8 * (i % 4)));
  gdb_->write_memory(stack->address, paint);
}

std::pair<uint32_t, uint32_t> Machine::stack_use() {
  halt();
  const elf::Section* stack = image_.section(".stack");
  if (stack == nullptr) throw std::runtime_error("the image has no .stack section");
  const std::vector<uint8_t> words = gdb_->read_memory(stack->address, stack->size);
  uint32_t untouched = 0;
  while (untouched + 4 <= words.size()) {
    const uint32_t w = uint32_t{words[untouched]} | uint32_t{words[untouched + 1]} << 8 |
                       uint32_t{words[untouched + 2]} << 16 | uint32_t{words[untouched + 3]} << 24;
    if (w != kStackPaint) break;
    untouched += 4;
  }
  return {stack->size - untouched, stack->size};
}

}  // namespace phqemu
