// The gdb server: the packets it answers, and halting in the core's hook.
#include "gdbserver/gdb_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace gdbserver {

namespace {

// How many instructions run between two looks for gdb's Ctrl-C: a poll of
// the link each time.
constexpr uint32_t kInterruptPoll = 1024;

// gdb's numbers for the registers the target description names, and
// Unicorn's for each. xpsr's 25 is where gdb's own M-profile layout keeps it;
// a write of it takes its APSR flags alone, so that IPSR and the Thumb bit
// stay the core's own. The FPU's d0 to d15 follow, each a pair of single
// registers (d<n> is s<2n> and s<2n+1>, ARMv7-M architecture manual, the
// floating-point register file), then fpscr and the M-profile special
// registers. The g packet carries them all in this order.
struct Register {
  uint32_t number;
  int id;
  int write_id = id;
  size_t bytes = 4;  // 8: a d register, `id` its low single
};
constexpr std::array<Register, 40> kRegisters = {{
    {0, UC_ARM_REG_R0},
    {1, UC_ARM_REG_R1},
    {2, UC_ARM_REG_R2},
    {3, UC_ARM_REG_R3},
    {4, UC_ARM_REG_R4},
    {5, UC_ARM_REG_R5},
    {6, UC_ARM_REG_R6},
    {7, UC_ARM_REG_R7},
    {8, UC_ARM_REG_R8},
    {9, UC_ARM_REG_R9},
    {10, UC_ARM_REG_R10},
    {11, UC_ARM_REG_R11},
    {12, UC_ARM_REG_R12},
    {13, UC_ARM_REG_SP},
    {14, UC_ARM_REG_LR},
    {15, UC_ARM_REG_PC},
    {25, UC_ARM_REG_XPSR, UC_ARM_REG_XPSR_NZCVQG},
    {26, UC_ARM_REG_S0, UC_ARM_REG_S0, 8},
    {27, UC_ARM_REG_S2, UC_ARM_REG_S2, 8},
    {28, UC_ARM_REG_S4, UC_ARM_REG_S4, 8},
    {29, UC_ARM_REG_S6, UC_ARM_REG_S6, 8},
    {30, UC_ARM_REG_S8, UC_ARM_REG_S8, 8},
    {31, UC_ARM_REG_S10, UC_ARM_REG_S10, 8},
    {32, UC_ARM_REG_S12, UC_ARM_REG_S12, 8},
    {33, UC_ARM_REG_S14, UC_ARM_REG_S14, 8},
    {34, UC_ARM_REG_S16, UC_ARM_REG_S16, 8},
    {35, UC_ARM_REG_S18, UC_ARM_REG_S18, 8},
    {36, UC_ARM_REG_S20, UC_ARM_REG_S20, 8},
    {37, UC_ARM_REG_S22, UC_ARM_REG_S22, 8},
    {38, UC_ARM_REG_S24, UC_ARM_REG_S24, 8},
    {39, UC_ARM_REG_S26, UC_ARM_REG_S26, 8},
    {40, UC_ARM_REG_S28, UC_ARM_REG_S28, 8},
    {41, UC_ARM_REG_S30, UC_ARM_REG_S30, 8},
    {42, UC_ARM_REG_FPSCR},
    {43, UC_ARM_REG_MSP},
    {44, UC_ARM_REG_PSP},
    {45, UC_ARM_REG_PRIMASK},
    {46, UC_ARM_REG_BASEPRI},
    {47, UC_ARM_REG_FAULTMASK},
    {48, UC_ARM_REG_CONTROL},
}};

constexpr std::string_view kTargetXml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\"/>\n<reg name=\"r2\" bitsize=\"32\"/>\n"
    "<reg name=\"r3\" bitsize=\"32\"/>\n<reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/>\n<reg name=\"r6\" bitsize=\"32\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\"/>\n<reg name=\"r8\" bitsize=\"32\"/>\n"
    "<reg name=\"r9\" bitsize=\"32\"/>\n<reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/>\n<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
    "</feature>\n"
    // gdb makes s0 to s31 of the d registers.
    "<feature name=\"org.gnu.gdb.arm.vfp\">\n"
    "<reg name=\"d0\" bitsize=\"64\" type=\"ieee_double\" regnum=\"26\"/>\n"
    "<reg name=\"d1\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d2\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d3\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d4\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d5\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d6\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d7\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d8\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d9\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d10\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d11\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d12\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d13\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d14\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"d15\" bitsize=\"64\" type=\"ieee_double\"/>\n"
    "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\" group=\"system\"/>\n"
    "<reg name=\"basepri\" bitsize=\"32\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"32\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

const Register* find_register(uint32_t number) {
  for (const Register& r : kRegisters) {
    if (r.number == number) return &r;
  }
  return nullptr;
}

bool starts(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// "A,B" as two hex numbers.
std::optional<std::pair<uint32_t, uint32_t>> pair_from_hex(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto a = rsp::number_from_hex(text.substr(0, comma));
  const auto b = rsp::number_from_hex(text.substr(comma + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::string read_memory(const armcore::ArmCore& core, std::string_view args) {
  const auto range = pair_from_hex(args);
  if (!range || range->second > rsp::kMaxMemoryPerPacket) return "E01";
  // A read that runs past its region's end gives the bytes up to it (the
  // regions do not adjoin), and one over registers the words up to the
  // first that the board does not model.
  std::vector<uint8_t> bytes(range->second);
  const size_t got = core.read_memory(range->first, bytes.data(), bytes.size());
  if (got == 0 && !bytes.empty()) return "E01";
  return rsp::to_hex(std::span<const uint8_t>(bytes.data(), got));
}

std::string write_memory(armcore::ArmCore& core, std::string_view args) {
  const size_t colon = args.find(':');
  if (colon == std::string_view::npos) return "E01";
  const auto range = pair_from_hex(args.substr(0, colon));
  const auto bytes = rsp::from_hex(args.substr(colon + 1));
  if (!range || !bytes || bytes->size() != range->second) return "E01";
  if (bytes->empty()) return "OK";
  // All or nothing: SRAM's bytes, or one register's store.
  return core.write_memory(range->first, bytes->data(), bytes->size()) ? "OK" : "E01";
}

std::string features(std::string_view args) {
  // target.xml:OFFSET,LENGTH
  constexpr std::string_view kAnnex = "target.xml:";
  if (!starts(args, kAnnex)) return "E00";
  const auto range = pair_from_hex(args.substr(kAnnex.size()));
  if (!range || range->first > kTargetXml.size()) return "E00";
  const std::string_view part = kTargetXml.substr(range->first, range->second);
  const bool last = range->first + part.size() >= kTargetXml.size();
  return (last ? "l" : "m") + std::string(part);
}

std::string register_hex(const armcore::ArmCore& core, const Register& r) {
  std::string text = rsp::word_to_hex(core.read_reg(r.id));
  if (r.bytes == 8) text += rsp::word_to_hex(core.read_reg(r.id + 1));
  return text;
}

// A register's value from the front of `hex`: false when it is not there.
bool write_register_hex(armcore::ArmCore& core, const Register& r, std::string_view hex) {
  if (hex.size() < r.bytes * 2) return false;
  const auto low = rsp::word_from_hex(hex.substr(0, 8));
  const auto high = r.bytes == 8 ? rsp::word_from_hex(hex.substr(8, 8)) : low;
  if (!low || !high) return false;
  core.write_reg(r.write_id, *low);
  if (r.bytes == 8) core.write_reg(r.write_id + 1, *high);
  return true;
}

constexpr size_t kRegisterHex = [] {
  size_t n = 0;
  for (const Register& r : kRegisters) n += r.bytes * 2;
  return n;
}();

std::string registers(const armcore::ArmCore& core) {
  std::string text;
  for (const Register& r : kRegisters) text += register_hex(core, r);
  return text;
}

std::string write_registers(armcore::ArmCore& core, std::string_view hex) {
  if (hex.size() != kRegisterHex || !rsp::from_hex(hex)) return "E01";
  for (const Register& r : kRegisters) {
    write_register_hex(core, r, hex);
    hex.remove_prefix(r.bytes * 2);
  }
  return "OK";
}

std::string write_register(armcore::ArmCore& core, std::string_view args) {
  const size_t equals = args.find('=');
  if (equals == std::string_view::npos) return "E01";
  const auto number = rsp::number_from_hex(args.substr(0, equals));
  const std::string_view value = args.substr(equals + 1);
  const Register* r = number ? find_register(*number) : nullptr;
  if (r == nullptr || value.size() != r->bytes * 2 || !write_register_hex(core, *r, value))
    return "E01";
  return "OK";
}

// Z0/Z1 (and z) TYPE,ADDR,KIND: software and hardware breakpoints are the
// same hook here.
std::string breakpoint(std::set<uint32_t>& breakpoints, std::string_view packet) {
  if (packet.size() < 3 || (packet[1] != '0' && packet[1] != '1') || packet[2] != ',') return "";
  const auto at = pair_from_hex(packet.substr(3));
  if (!at) return "E01";
  if (packet[0] == 'Z') {
    breakpoints.insert(at->first);
  } else {
    breakpoints.erase(at->first);
  }
  return "OK";
}

// Z2, Z3, Z4 (and z) TYPE,ADDR,LENGTH: a watchpoint over SRAM alone, the
// memory the core's hook sees.
std::string watchpoint(Watchpoints& watchpoints, std::string_view packet) {
  const auto range = pair_from_hex(packet.substr(3));
  if (!range || range->second == 0 || range->first < armcore::kSramBase ||
      uint64_t{range->first} + range->second > uint64_t{armcore::kSramBase} + armcore::kSramBytes)
    return "E01";
  const Watchpoint w{packet[1], range->first, range->second};
  if (packet[0] == 'Z') {
    watchpoints.insert(w);
  } else {
    watchpoints.erase(w);
  }
  return "OK";
}

// A write's reply: one that took effect is made again by a replay.
Reply changed(std::string payload) {
  const bool ok = payload == "OK";
  return {.payload = std::move(payload), .changed = ok};
}

// The command of a qRcmd packet, its blanks trimmed; none when it is not hex.
std::optional<std::string> monitor_command(std::string_view packet) {
  const auto bytes = rsp::from_hex(packet.substr(std::string_view("qRcmd,").size()));
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The stop replies of a replay's end: a plain trap, and the beginning of
// the run reached going back (gdb: "No more reverse-execution history").
constexpr std::string_view kTrap = "S05";
constexpr std::string_view kAtBeginning = "T05replaylog:begin;";

Reply resume(char action) {
  switch (action) {
    case 'c':
    case 'C':
      return {.payload = {}, .resume = Resume::kContinue};
    case 's':
    case 'S':
      return {.payload = {}, .resume = Resume::kStep};
    default:
      return {.payload = "E01"};
  }
}

}  // namespace

Reply handle_packet(armcore::ArmCore& core, std::set<uint32_t>& breakpoints, int signal,
                    std::string_view packet) {
  if (packet.empty()) return {};
  const std::string_view args = packet.substr(1);
  switch (packet[0]) {
    case '?': {
      char text[4];
      std::snprintf(text, sizeof text, "S%02x", signal & 0xFF);
      return {.payload = text};
    }
    case 'g':
      return {.payload = registers(core)};
    case 'G':
      return changed(write_registers(core, args));
    case 'p': {
      const auto number = rsp::number_from_hex(args);
      const Register* r = number ? find_register(*number) : nullptr;
      if (r == nullptr) return {.payload = "E01"};
      return {.payload = register_hex(core, *r)};
    }
    case 'P':
      return changed(write_register(core, args));
    case 'm':
      return {.payload = read_memory(core, args)};
    case 'M':
      return changed(write_memory(core, args));
    case 'Z':
    case 'z':
      return {.payload = breakpoint(breakpoints, packet)};
    case 'c':
    case 's':
      // An address to resume from is not taken: the run goes on where it halted.
      return args.empty() ? resume(packet[0]) : Reply{.payload = "E01"};
    case 'b':
      if (args == "s") return {.payload = {}, .resume = Resume::kReverseStep};
      if (args == "c") return {.payload = {}, .resume = Resume::kReverseContinue};
      return {.payload = "E01"};
    case 'D':
      return {.payload = "OK", .resume = Resume::kDetach};
    case 'k':
      return {.payload = {}, .resume = Resume::kKill};
    case 'H':
    case 'T':
      return {.payload = "OK"};
    default:
      break;
  }
  if (starts(packet, "qSupported")) {
    char text[96];
    std::snprintf(
        text, sizeof text,
        "PacketSize=%zx;qXfer:features:read+;ReverseStep+;ReverseContinue+;vContSupported+",
        rsp::kMaxPacket);
    return {.payload = text};
  }
  if (starts(packet, "qXfer:features:read:")) return {.payload = features(packet.substr(20))};
  if (packet == "qAttached") return {.payload = "1"};
  if (packet == "qC") return {.payload = "QC1"};
  if (packet == "qfThreadInfo") return {.payload = "m1"};
  if (packet == "qsThreadInfo") return {.payload = "l"};
  // One thread, no signals to deliver: C and S go on as c and s do.
  if (packet == "vCont?") return {.payload = "vCont;c;C;s;S"};
  if (starts(packet, "vCont;")) return resume(packet.size() > 6 ? packet[6] : '\0');
  if (starts(packet, "vKill")) return {.payload = "OK", .resume = Resume::kKill};
  return {};
}

Reply handle_packet(armcore::ArmCore& core, std::set<uint32_t>& breakpoints,
                    Watchpoints& watchpoints, int signal, std::string_view packet) {
  if (packet.size() >= 3 && (packet[0] == 'Z' || packet[0] == 'z') && packet[1] >= '2' &&
      packet[1] <= '4' && packet[2] == ',')
    return {.payload = watchpoint(watchpoints, packet)};
  return handle_packet(core, breakpoints, signal, packet);
}

const Watchpoint* watchpoint_hit(const Watchpoints& watchpoints, uint32_t address, uint32_t size,
                                 bool write) {
  for (const Watchpoint& w : watchpoints) {
    const bool kind = w.type == '4' || (w.type == '2') == write;
    const bool overlaps = uint64_t{address} < uint64_t{w.address} + w.length &&
                          uint64_t{w.address} < uint64_t{address} + size;
    if (kind && overlaps) return &w;
  }
  return nullptr;
}

void GdbServer::data_access(uint32_t address, uint32_t size, bool write) {
  if (detached_ || core_ == nullptr || restarting_ || watchpoints_.empty() || accessed_) return;
  const Watchpoint* w = watchpoint_hit(watchpoints_, address, size, write);
  if (w == nullptr) return;
  // One halt an instruction: a push or a doubleword store makes several
  // accesses.
  accessed_ = true;
  const char* kind = w->type == '2' ? "watch" : w->type == '3' ? "rwatch" : "awatch";
  char text[40];
  std::snprintf(text, sizeof text, "T05%s:%x;", kind, std::max(address, w->address));
  const Place at{begun_ - 1, true};
  apply_records(at);
  if (target_ || search_end_) {
    if (replayed(at, text)) serve(5);
    return;
  }
  here_ = at;
  stop_reply_ = text;
  serve(5);
}

Reply monitor_reply(const Monitor& monitor, std::string_view packet) {
  const auto bytes = rsp::from_hex(packet.substr(std::string_view("qRcmd,").size()));
  if (!bytes) return {.payload = "E01"};
  MonitorAnswer answer = monitor(std::string(bytes->begin(), bytes->end()));
  return {.payload = "OK", .console = std::move(answer.text), .changed = answer.acted};
}

void GdbServer::before_instruction(uint32_t address) {
  if (detached_ || core_ == nullptr || restarting_) return;
  if (moved_to_ == address) {
    moved_to_.reset();
    return;
  }
  moved_to_.reset();
  accessed_ = false;
  const Place at{begun_++, false};
  apply_records(at);
  const bool breakpoint = breakpoints_.contains(address);
  if (target_ || search_end_) {
    if (replayed(at, breakpoint ? kTrap : std::string_view())) serve(5);
  } else {
    here_ = at;
    const bool due = halt_at_ && now_() >= *halt_at_;
    if (due) halt_at_.reset();
    if (stepping_ || breakpoint || due) {
      serve(5);  // SIGTRAP
    } else if (interrupt_ ||
               ((at.instruction & (kInterruptPoll - 1)) == 0 && interrupt_waiting())) {
      interrupt_ = false;
      serve(2);  // SIGINT
    }
  }
  if (restarting_ || detached_) return;
  const uint32_t pc = core_->read_reg(UC_ARM_REG_PC) & ~1u;
  if (pc != address) moved_to_ = pc;
}

void GdbServer::faulted(const std::string& cause, int signal) {
  if (detached_ || core_ == nullptr || restarting_ || target_ || search_end_) return;
  // Inside the faulting instruction: going back one step goes to its start.
  here_ = {begun_ > 0 ? begun_ - 1 : 0, true};
  char text[4];
  std::snprintf(text, sizeof text, "S%02x", signal & 0xFF);
  stop_reply_ = text;
  send_console("fault: " + cause + "\n");
  serve(signal);
}

bool GdbServer::replayed(Place at, std::string_view hit) {
  if (search_end_) {
    if (at == *search_end_) {
      search_end_.reset();
      if (last_hit_) {
        replay_to(*last_hit_, last_hit_reply_);
      } else {
        replay_to(Place{}, std::string(kAtBeginning));
      }
    } else if (!hit.empty()) {
      last_hit_ = at;
      last_hit_reply_ = hit;
    }
    return false;
  }
  if (at != *target_) return false;
  target_.reset();
  here_ = at;
  // gdb waits for a stop reply unless the replay was its monitor's reset.
  resumed_ = !target_reply_.empty();
  stop_reply_ = target_reply_;
  return true;
}

void GdbServer::apply_records(Place at) {
  for (; applied_ < records_.size() && records_[applied_].at <= at; ++applied_)
    answer(records_[applied_].packet);
}

void GdbServer::replay_to(Place target, std::string reply) {
  target_ = target;
  target_reply_ = std::move(reply);
  restarting_ = true;
  // Returns once the driver has torn the board down.
  if (in_core_) core_->hand_back();
}

void GdbServer::forget() {
  records_.clear();
  restarted();
}

void GdbServer::poll(bool idle) {
  if (detached_ || core_ == nullptr || restarting_) return;
  if (!interrupt_waiting()) return;
  if (!idle) {
    interrupt_ = true;
    return;
  }
  // Between instructions: the one the core waits in (main's idle loop, a
  // WFI) has begun, the next has not.
  here_ = {begun_, false};
  in_core_ = false;
  serve(2);
  in_core_ = true;
}

void GdbServer::replayed_to_present() {
  if (!search_end_) return;
  search_end_.reset();
  in_core_ = false;
  if (last_hit_) {
    replay_to(*last_hit_, last_hit_reply_);
  } else {
    replay_to(Place{}, std::string(kAtBeginning));
  }
  in_core_ = true;
}

void GdbServer::restarted() {
  begun_ = 0;
  applied_ = 0;
  accessed_ = false;
  restarting_ = false;
  stepping_ = false;
  interrupt_ = false;
  moved_to_.reset();
}

Reply GdbServer::answer(const std::string& packet) {
  if (monitor_ && starts(packet, "qRcmd,")) return monitor_reply(monitor_, packet);
  return handle_packet(*core_, breakpoints_, watchpoints_, signal_, packet);
}

void GdbServer::ended(int status) {
  if (detached_ || core_ == nullptr) return;
  char text[4];
  std::snprintf(text, sizeof text, "W%02x", status & 0xFF);
  const std::string exited = rsp::encode_packet(text);
  send(exited);
}

void GdbServer::serve(int signal) {
  signal_ = signal;
  ++halts_;
  // gdb waits for a stop reply after it resumed the run, not at the first halt.
  if (resumed_) {
    const std::string stop = rsp::encode_packet(
        stop_reply_.empty() ? handle_packet(*core_, breakpoints_, signal_, "?").payload
                            : stop_reply_);
    send(stop);
  }
  stop_reply_.clear();
  resumed_ = true;
  while (!detached_) {
    if (events_.empty() && !read_events(true)) {
      detached_ = true;  // gdb has gone: the run goes on to its end
      return;
    }
    if (events_.empty()) continue;
    const rsp::Event event = std::move(events_.front());
    events_.pop_front();
    send(std::string(decoder_.acknowledgement(event)));
    if (event.kind != rsp::EventKind::kPacket) continue;
    if (monitor_ && starts(event.payload, "qRcmd,") &&
        monitor_command(event.payload) == std::string("reset")) {
      // Back to reset: a replay to the first instruction with nothing
      // recorded, gdb told through its console.
      send_console(here_ == Place{}
                       ? "at reset already\n"
                       : "back at reset: board time 0, SRAM painted (gdb shows it after "
                         "`maintenance flush register-cache`)\n");
      send(rsp::encode_packet("OK"));
      if (here_ == Place{}) continue;
      records_.clear();
      applied_ = 0;
      ++resets_;
      replay_to(Place{}, "");
      return;
    }
    const Reply reply = answer(event.payload);
    if (reply.changed && !in_core_ && loop_record_) {
      loop_record_(event.payload);
    } else if (reply.changed) {
      // What was recorded after this place belonged to another future.
      records_.resize(applied_);
      records_.push_back({here_, event.payload});
      applied_ = records_.size();
    }
    send_console(reply.console);
    if (reply.resume == Resume::kNone || !reply.payload.empty()) {
      const std::string frame = rsp::encode_packet(reply.payload, true);
      send(frame);
    }
    switch (reply.resume) {
      case Resume::kNone:
        break;
      case Resume::kContinue:
        stepping_ = false;
        return;
      case Resume::kStep:
        stepping_ = true;
        return;
      case Resume::kDetach:
        detached_ = true;
        return;
      case Resume::kKill:
        killed_ = detached_ = true;
        if (in_core_) core_->hand_back();
        return;
      case Resume::kReverseStep:
      case Resume::kReverseContinue:
        if (here_ == Place{}) {
          send(rsp::encode_packet(kAtBeginning));
          break;
        }
        if (reply.resume == Resume::kReverseContinue) {
          search_end_ = here_;
          last_hit_.reset();
          replay_to(here_, "");  // the search's replay, which goes on from its end
        } else {
          replay_to({here_.at_access ? here_.instruction : here_.instruction - 1, false},
                    std::string(kTrap));
        }
        return;
    }
  }
}

bool GdbServer::read_events(bool wait) {
  pollfd p{.fd = in_, .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = ::poll(&p, 1, wait ? -1 : 0);
    if (ready > 0) break;
    if (ready == 0) return true;
    if (errno != EINTR) return false;
  }
  char bytes[4096];
  ssize_t n;
  do {
    n = read(in_, bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::vector<rsp::Event> events;
  decoder_.feed(std::string_view(bytes, static_cast<size_t>(n)), events);
  for (rsp::Event& e : events) events_.push_back(std::move(e));
  return true;
}

// A Ctrl-C among what gdb sent while the core ran; anything else it sent
// waits for the halt.
bool GdbServer::interrupt_waiting() {
  const bool gone = !read_events(false);
  bool interrupt = false;
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->kind == rsp::EventKind::kInterrupt) {
      interrupt = true;
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  // gdb gone with a Ctrl-C sent: the halt serves what it sent before it went.
  if (gone && !interrupt) detached_ = true;
  return interrupt;
}

// gdb's console output: O packets of hex text, each within a packet's size.
void GdbServer::send_console(std::string_view text) {
  const size_t per_packet = (rsp::kMaxPacket - 1) / 2;
  for (size_t at = 0; at < text.size(); at += per_packet) {
    send(rsp::encode_packet("O" + rsp::to_hex(text.substr(at, per_packet)), true));
  }
}

void GdbServer::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size() && !detached_) {
    const ssize_t n = write(out_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      detached_ = true;  // gdb has gone
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

}  // namespace gdbserver
