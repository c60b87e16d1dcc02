// A gdb server on the ARM core: gdb's remote serial protocol over a pair of
// file descriptors (gdb's `target remote | COMMAND`, the command's stdin and
// stdout). The core calls it before each instruction; where a breakpoint or
// a step stops the core, or gdb's Ctrl-C arrives, it serves packets right
// there, inside Unicorn's callback, so board time holds while gdb looks.
//
// Registers as gdb's M-profile target description numbers them: r0 to r12,
// sp, lr and pc as 0 to 15, xpsr as 25, then the FPU's d0 to d15 (gdb shows
// s0 to s31 of them), fpscr, and msp, psp, primask, basepri, faultmask and
// control; the g packet carries them all in that order. Memory is flash, the
// boot ROM, SRAM and the register windows: a register reads as its value
// without the read's side effects (UARTDR shows its byte and takes none),
// and a store to one is the firmware's own, board time held; one that the
// board refuses is an error that leaves the run as it was. Watchpoints on
// SRAM halt at the instruction that makes the access, before it is made, as
// gdb has it for ARM (its watchpoints do not step: gdb steps the instruction
// itself with them removed, then compares the value).
//
// Reverse execution replays: the run is deterministic, so the server counts
// the instructions begun since reset, records what gdb changed at a halt
// (registers, memory, monitor commands that act on the board) with where it
// was made, and goes back by having the driver rebuild the board and run it
// again from reset, the records applied at their places, to the place
// before. A reverse continue replays twice: once to the present, noting the
// last breakpoint or watchpoint hit, then to that hit.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "armcore/arm_core.h"
#include "gdbserver/rsp_packets.h"

namespace gdbserver {

// What a packet asks of the run after its reply.
enum class Resume {
  kNone,             // stay halted
  kContinue,         // run to a breakpoint, Ctrl-C or the run's end
  kStep,             // run one instruction
  kDetach,           // run on to the end, gdb gone
  kKill,             // end the run at once
  kReverseStep,      // back one instruction
  kReverseContinue,  // back to the last breakpoint or watchpoint hit
};

struct Reply {
  std::string payload;  // sent as a packet, unless `resume` is a run's (its stop reply comes later)
  Resume resume = Resume::kNone;
  std::string console = {};  // text for gdb's console, sent before it as O packets
  bool changed = false;      // it changed registers, memory or the board: a replay makes it again
};

// The target's answer to one packet's payload, the core halted by `signal`.
// Watchpoints are not offered through this one.
Reply handle_packet(armcore::ArmCore& core, std::set<uint32_t>& breakpoints, int signal,
                    std::string_view packet);

// A watchpoint gdb set: its Z packet's type ('2' write, '3' read, '4'
// either) over `length` bytes from `address`.
struct Watchpoint {
  char type;
  uint32_t address;
  uint32_t length;
  auto operator<=>(const Watchpoint&) const = default;
};
using Watchpoints = std::set<Watchpoint>;

// As above, with Z2 to Z4 and their z forms setting and clearing
// watchpoints on SRAM.
Reply handle_packet(armcore::ArmCore& core, std::set<uint32_t>& breakpoints,
                    Watchpoints& watchpoints, int signal, std::string_view packet);

// The watchpoint that an access of `size` bytes at `address` (a store when
// `write`) hits, if any.
const Watchpoint* watchpoint_hit(const Watchpoints& watchpoints, uint32_t address, uint32_t size,
                                 bool write);

// What a monitor command did: its text for gdb's console, which says why
// when the command is not understood, and whether it acted on the board (a
// replay then makes it again at the same place).
struct MonitorAnswer {
  std::string text;
  bool acted = false;
};
// Runs one monitor command (the text after gdb's `monitor`).
using Monitor = std::function<MonitorAnswer(std::string_view command)>;

// The reply to `qRcmd,HEX`: the command's text in `console`, then OK; E01
// for a payload that is not hex. A command not understood is answered OK,
// its text saying why, since gdb takes an error reply for a broken link
// ("Protocol error with Rcmd") and a batch of commands would end there.
Reply monitor_reply(const Monitor& monitor, std::string_view packet);

// Where a run is: the instruction about to begin (counted from reset), or
// that instruction halted at its watched access.
struct Place {
  uint64_t instruction = 0;
  bool at_access = false;
  auto operator<=>(const Place&) const = default;
};

class GdbServer final : public armcore::DebugHook {
 public:
  // Reads gdb's bytes from `in`, writes the server's to `out`. Halts at the
  // first instruction.
  GdbServer(int in, int out) : in_(in), out_(out) {}

  // The core served; set before it runs.
  void attach(armcore::ArmCore& core) { core_ = &core; }
  // What answers gdb's `monitor` commands; without one, qRcmd is not offered.
  // The server answers `monitor reset` itself.
  void set_monitor(Monitor monitor) { monitor_ = std::move(monitor); }
  // Halts once, at the first instruction at or after board time `at`, as
  // `now` tells it (in the board's cycles).
  void halt_at(uint64_t at, std::function<uint64_t()> now) {
    halt_at_ = at;
    now_ = std::move(now);
  }
  void before_instruction(uint32_t address) override;
  // A watched access halts there, its stop reply naming the address.
  void data_access(uint32_t address, uint32_t size, bool write) override;
  // A fault halts at the faulting instruction, its cause on gdb's console.
  void faulted(const std::string& cause, int signal) override;
  // The run ended with exit status `status`: gdb is told the program exited
  // (W), unless it has detached or killed it.
  void ended(int status);
  // gdb killed the run: the core has handed control back to the driver,
  // which ends the run when its quit function says so.
  bool killed() const { return killed_; }
  // A replay is asked: the core has handed control back, and the driver
  // puts a fresh board on the same core and runs it again from reset,
  // calling restarted() before it does.
  bool restarting() const { return restarting_; }
  void restarted();
  // What gdb recorded is forgotten (the board was put back to reset outside
  // the debugger): the run starts anew from here.
  void forget();

  // For a driver that runs the board in slices (a live session): gdb's end
  // of the link, to poll with the driver's own descriptors.
  int link() const { return in_; }
  // What gdb sent while the core ran. A Ctrl-C halts at the next
  // instruction, or, when `idle` (the firmware waits for an event, and no
  // instruction may come), at once, here: the driver's loop is where the
  // core waits.
  void poll(bool idle);
  // At a halt made in the driver's loop, what gdb changes goes to `record`,
  // for the driver to make again in its place among its own calls, not to
  // an instruction's place.
  void set_loop_record(std::function<void(const std::string& packet)> record) {
    loop_record_ = std::move(record);
  }
  // One such change made again.
  void apply(const std::string& packet) { answer(packet); }
  // The driver's replay has made every call the run had made: a reverse
  // continue from a halt made in the loop ends its search here.
  void replayed_to_present();
  // How many times the monitor's reset has started the run anew: the
  // driver's calls before it are not made again.
  uint64_t resets() const { return resets_; }
  // Whether gdb has gone or detached: the session it debugged ends.
  bool gone() const { return detached_; }
  // How many times the core has halted: board time held meanwhile, so that
  // a driver pacing it by the wall clock takes up from the present.
  uint64_t halts() const { return halts_; }

 private:
  // Halted with signal `signal` (5 a trap, 2 an interrupt): its stop reply,
  // then packets until one resumes the run.
  void serve(int signal);
  // A replay's look at a place it passes, `hit` the stop reply of a breakpoint
  // or watchpoint there (empty for none): true when the run halts there.
  bool replayed(Place at, std::string_view hit);
  // The records made at places up to `at`, made again.
  void apply_records(Place at);
  void replay_to(Place target, std::string reply);
  // Events from gdb; false when it has gone (its end of the link closed).
  bool read_events(bool wait);
  bool interrupt_waiting();
  void send(const std::string& bytes);
  void send_console(std::string_view text);
  Reply answer(const std::string& packet);

  struct Record {
    Place at;
    std::string packet;
  };

  int in_, out_;
  armcore::ArmCore* core_ = nullptr;
  Monitor monitor_;
  rsp::Decoder decoder_;
  std::deque<rsp::Event> events_;
  std::set<uint32_t> breakpoints_;
  Watchpoints watchpoints_;
  std::string stop_reply_;  // a watchpoint's, in place of the signal's
  bool accessed_ = false;   // this instruction has halted at an access
  int signal_ = 5;
  bool stepping_ = true;  // the first instruction halts
  bool resumed_ = false;  // gdb has resumed the run: it waits for a stop reply
  bool detached_ = false;
  bool killed_ = false;
  // A PC written at a halt: Unicorn goes on there, and its next call of the
  // hook, at that address, is the same place.
  std::optional<uint32_t> moved_to_;

  bool in_core_ = true;     // serving inside the core's callback, not the driver's loop
  bool interrupt_ = false;  // a Ctrl-C waits for the next instruction
  uint64_t halts_ = 0;
  uint64_t resets_ = 0;
  std::function<void(const std::string&)> loop_record_;
  uint64_t begun_ = 0;  // instructions begun since reset
  Place here_;          // where the run is halted, or last was
  std::vector<Record> records_;
  size_t applied_ = 0;  // records_ made in this run
  bool restarting_ = false;
  // A replay under way: where it halts and the stop reply it gives there
  // (empty for none, gdb not waiting).
  std::optional<Place> target_;
  std::string target_reply_;
  // A reverse continue's first replay: it ends at `search_end_`, the place
  // the continue started from, having noted the last hit before it.
  std::optional<Place> search_end_;
  std::optional<Place> last_hit_;
  std::string last_hit_reply_;
  std::optional<uint64_t> halt_at_;
  std::function<uint64_t()> now_;
};

}  // namespace gdbserver
