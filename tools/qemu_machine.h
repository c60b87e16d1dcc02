// One firmware image's QEMU variant running in qemu-system-arm (the
// lm3s6965evb machine with a Cortex-M4), under the runner's control.
//
// QEMU runs with -icount, so board time is its instruction count at 64 ns an
// instruction (about the 16 MHz clock's rate), and it stands still while the
// processor is halted. The runner holds the processor through QEMU's gdb
// stub, feeds the links through two socket chardevs only while it is halted,
// and takes the LED's edges from QEMU's trace of the GPIO port's outputs.
// The parts: QemuProcess (the process and its channels), GdbClient,
// QmpClient, QemuTrace, all on one DescriptorPump; the Machine keeps running
// and deciding when the firmware is idle.
//
// The firmware counts as idle when it waits for input and nothing is in
// flight: the processor is stopped by a breakpoint in main's idle loop with
// no interrupt pending, or at the entry of UARTIntStatus (collect_line's
// receive poll) with that link's receive FIFO empty, and every byte sent has
// reached a UART. Breakpoints at FaultISR, IntDefaultHandler, NmiSR and _exit
// catch the processor parking.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/descriptor_pump.h"
#include "tools/elf_image.h"
#include "tools/gdb_client.h"
#include "tools/qemu_process.h"
#include "tools/qemu_trace.h"
#include "tools/qmp_client.h"

namespace phqemu {

enum class Link { Operator = 0, Sensor = 1 };

// Why a run handed control back.
enum class Stop { Idle, Time, Parked };

struct Event {
  uint64_t at_us;
  std::string text;  // as in the simulator's log: "led on", "tx operator 41", ...
};

class Machine {
 public:
  static constexpr uint64_t kNsPerInstruction = 64;  // -icount shift=6
  static constexpr uint64_t kNever = UINT64_MAX;

  // Starts QEMU with the processor halted at reset. Interactive: board time
  // follows the wall clock and no idle breakpoints are set. Throws
  // std::runtime_error when QEMU cannot be started. `qemu_program` is the
  // emulator to run.
  Machine(const std::string& elf_path, bool interactive,
          const std::string& qemu_program = "qemu-system-arm");
  ~Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The far end puts bytes on a link; they reach the UART while the
  // processor is halted, so the firmware finds them all on its next step.
  void send(Link link, const std::string& bytes);
  // Runs until board time `deadline_ns`, or until the firmware is idle when
  // `stop_when_idle`; an idle firmware in a run to a deadline lets board time
  // pass to the deadline.
  Stop run_until(uint64_t deadline_ns, bool stop_when_idle);
  uint64_t now_ns();
  // Puts the same QEMU back to reset: the processor halted at its reset
  // vector with the image as loaded, both UARTs as after reset, and the
  // outputs, events and board time of the session cleared; the breakpoints
  // stay. A session after a reset puts the same bytes on the links as one
  // in a fresh QEMU.
  void reset();

  // Fills the stack section with a pattern before the first instruction, so
  // that stack_use can tell the deepest word written.
  void paint_stack();
  // Bytes of stack written so far, and the section's size.
  std::pair<uint32_t, uint32_t> stack_use();

  // The terminal on the operator link: keys from `in_fd` go to it, its bytes
  // to `out_fd`, until Ctrl-] or the end of input (false) or the processor
  // parks (true).
  bool run_interactive(int in_fd, int out_fd);

  const std::string& output(Link link) const { return out_[static_cast<int>(link)]; }
  const std::vector<Event>& events() const { return events_; }
  const std::string& parked_in() const { return parked_in_; }

 private:
  enum class Breakpoint { IdleLoop, ReceivePoll, Park };
  struct Site {
    Breakpoint kind;
    std::string name;
  };

  void connect();
  [[noreturn]] void qemu_ended();
  void take_link_bytes(int link, std::string_view data);
  void take_trace(std::string_view data);
  void add_event(std::string text);
  // Gives the events collected since the last call the board time now: when
  // the runner saw them, not when they happened.
  void stamp_events();

  void wait_for_stop();
  void halt();
  void resume();
  void lift_breakpoint();
  void restore_breakpoint();
  void settle_inbound();
  bool idle_at(const Site& site);

  const elf::Image image_;
  std::map<uint32_t, Site> sites_;
  DescriptorPump pump_;
  std::optional<QemuProcess> qemu_;
  std::optional<GdbClient> gdb_;
  std::optional<QmpClient> qmp_;
  QemuTrace trace_;

  bool running_ = false;
  uint32_t pc_ = 0;
  static constexpr uint64_t kFirstLiftNs = 10'000'000;
  uint32_t lifted_ = 0;  // a receive poll's breakpoint, lifted until lifted_until_ns_
  uint64_t lifted_until_ns_ = 0;
  uint64_t lift_ns_ = kFirstLiftNs;
  uint64_t credited_ns_ = 0;
  uint64_t epoch_ns_ = 0;  // instruction-count time at the last reset

  std::string out_[2];
  std::deque<Link> inbound_;  // links of the bytes sent and not yet in a UART, in order
  const bool record_events_;  // not in an interactive run, which keeps none
  std::vector<Event> events_;
  size_t stamped_ = 0;
  std::string parked_in_;
};

}  // namespace phqemu
