// qemu-system-arm under the runner's control: start-up, the gdb stub, QMP,
// the links and the trace.
#include "tools/qemu_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace phqemu {

namespace {

constexpr uint32_t kPortF = 0x40025000;  // GPIO port F, the activity LED's
constexpr int kLedPin = 2;               // PF2
constexpr uint32_t kUartFr = 0x018;      // UARTFR
constexpr uint32_t kFrRxEmpty = 1u << 4;
constexpr uint32_t kNvicEnable = 0xE000E100;   // ISER0
constexpr uint32_t kNvicPending = 0xE000E200;  // ISPR0
constexpr uint32_t kStackPaint = 0x57AC57AC;
constexpr int kConnectTimeoutMs = 10'000;
constexpr int kReplyTimeoutMs = 10'000;

const char* link_name(int link) { return link == 0 ? "operator" : "sensor"; }

std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string address_text(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", address);
  return text;
}

int listen_at(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("no socket");
  std::strcpy(address.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen at " + path);
  }
  return fd;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("QEMU closed a channel");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The unsigned number after "key": in a QMP reply.
std::optional<uint64_t> json_number(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(json.c_str() + at + key.size() + 3, nullptr, 10);
}

uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// --- Start and end -----------------------------------------------------------------

Machine::Machine(const std::string& elf_path, bool interactive)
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
  start_qemu(elf_path, interactive);
}

Machine::~Machine() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {gdb_, qmp_, trace_, link_[0], link_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void Machine::start_qemu(const std::string& elf_path, bool interactive) {
  char dir[] = "/tmp/phqemu.XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  dir_ = dir;
  const char* names[] = {"gdb", "qmp", "operator", "sensor"};
  int listeners[4];
  for (int i = 0; i < 4; ++i) listeners[i] = listen_at(dir_ + "/" + names[i]);

  int trace_pipe[2];
  if (pipe2(trace_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // Scripted runs: board time as fast as the host goes. Interactive: QEMU
  // keeps board time in step with the wall clock, so pauses last as on the board.
  const std::string icount = interactive ? "shift=6,align=on,sleep=on" : "shift=6,sleep=off";
  std::vector<std::string> args = {"qemu-system-arm",
                                   "-M",
                                   "lm3s6965evb",
                                   "-cpu",
                                   "cortex-m4",
                                   "-kernel",
                                   elf_path,
                                   "-display",
                                   "none",
                                   "-monitor",
                                   "none",
                                   "-nic",
                                   "none",
                                   "-icount",
                                   icount,
                                   "-S",
                                   "-chardev",
                                   "socket,id=gdb,path=" + dir_ + "/gdb",
                                   "-gdb",
                                   "chardev:gdb",
                                   "-chardev",
                                   "socket,id=qmp,path=" + dir_ + "/qmp",
                                   "-mon",
                                   "chardev=qmp,mode=control",
                                   "-chardev",
                                   "socket,id=operator,path=" + dir_ + "/operator",
                                   "-serial",
                                   "chardev:operator",
                                   "-chardev",
                                   "socket,id=sensor,path=" + dir_ + "/sensor",
                                   "-serial",
                                   "chardev:sensor",
                                   "-trace",
                                   "pl061_set_output",
                                   "-trace",
                                   "pl011_put_fifo"};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // QEMU ends with the runner, however it ends
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(trace_pipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "cannot run qemu-system-arm: %s\n", std::strerror(errno));
    _exit(127);
  }
  close(trace_pipe[1]);
  trace_ = trace_pipe[0];
  fcntl(trace_, F_SETFL, O_NONBLOCK);

  gdb_ = accept_from_qemu(listeners[0]);
  qmp_ = accept_from_qemu(listeners[1]);
  link_[0] = accept_from_qemu(listeners[2]);
  link_[1] = accept_from_qemu(listeners[3]);
  for (int fd : listeners) close(fd);
  // Connected, the sockets need their paths no more: nothing is left behind
  // should the runner be killed.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  dir_.clear();

  // QMP (whose greeting pump passes over): capabilities, then the QOM path
  // of GPIO port F, which names the device in its trace lines.
  qmp_command(R"({"execute": "qmp_capabilities"})");
  const std::string devices =
      qmp_command(R"({"execute": "qom-list", "arguments": {"path": "/machine/unattached"}})");
  for (size_t at = 0; (at = devices.find("\"name\": \"", at)) != std::string::npos;) {
    at += 9;
    const std::string name = devices.substr(at, devices.find('"', at) - at);
    const size_t type = devices.find("\"type\": \"", at);
    if (devices.compare(type + 9, 21, "child<pl061_luminary>") != 0) continue;
    const std::string path = "/machine/unattached/" + name;
    const std::string address = qmp_command(R"({"execute": "qom-get", "arguments": {"path": ")" +
                                            path + R"(/pl061[0]", "property": "addr"}})");
    if (json_number(address, "return") == kPortF) led_device_ = path;
  }
  if (led_device_.empty()) qemu_failed("GPIO port F not found");

  // QEMU's stub (system emulation) sends its packets without waiting for an
  // acknowledgement, and its own '+' acknowledgements are passed over.
  gdb_command("?");
  for (const auto& [address, site] : sites_) {
    if (gdb_command("Z0," + address_text(address) + ",2") != "OK") {
      qemu_failed("cannot set a breakpoint at " + site.name);
    }
  }
  pc_ = read_register(15);
}

int Machine::accept_from_qemu(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kConnectTimeoutMs) <= 0) qemu_failed("QEMU did not connect");
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) qemu_failed("QEMU did not connect");
  return fd;
}

void Machine::qemu_failed(const std::string& what) {
  pump(100);
  std::string text = "QEMU: " + what;
  if (!qemu_messages_.empty()) text += "\n" + qemu_messages_;
  throw std::runtime_error(text);
}

// --- Channels ------------------------------------------------------------------------

bool Machine::pump(int timeout_ms, int extra_fd) {
  pollfd fds[6] = {{gdb_, POLLIN, 0},     {qmp_, POLLIN, 0},     {trace_, POLLIN, 0},
                   {link_[0], POLLIN, 0}, {link_[1], POLLIN, 0}, {extra_fd, POLLIN, 0}};
  const int n = poll(fds, extra_fd >= 0 ? 6 : 5, timeout_ms);
  if (n <= 0) return false;
  char buffer[4096];
  for (int i = 0; i < 5; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // QEMU ended: its last words are in the trace pipe.
      if (i != 2) {
        while (read(trace_, buffer, sizeof buffer) > 0) {
        }
      }
      close(fds[i].fd);
      for (int* fd : {&gdb_, &qmp_, &trace_, &link_[0], &link_[1]}) {
        if (*fd == fds[i].fd) *fd = -1;
      }
      throw std::runtime_error("QEMU ended unexpectedly\n" + qemu_messages_ + trace_in_);
    }
    const std::string data(buffer, static_cast<size_t>(got));
    switch (i) {
      case 0:
        gdb_in_ += data;
        break;
      case 1:
        qmp_in_ += data;
        for (size_t end; (end = qmp_in_.find('\n')) != std::string::npos;) {
          const std::string line = qmp_in_.substr(0, end);
          qmp_in_.erase(0, end + 1);
          if (line.find("\"return\"") != std::string::npos ||
              line.find("\"error\"") != std::string::npos) {
            qmp_returns_.push_back(line);
          } else if (line.find("\"event\"") != std::string::npos) {
            qmp_events_.push_back(line);
          }
        }
        break;
      case 2:
        trace_in_ += data;
        for (size_t end; (end = trace_in_.find('\n')) != std::string::npos;) {
          const std::string line = trace_in_.substr(0, end);
          trace_in_.erase(0, end + 1);
          take_trace_line(line);
        }
        break;
      default:
        take_link_bytes(i - 3, buffer, static_cast<size_t>(got));
        break;
    }
  }
  return true;
}

void Machine::take_link_bytes(int link, const char* data, size_t size) {
  out_[link].append(data, size);
  for (size_t i = 0; i < size; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "tx %s %02X", link_name(link),
                  static_cast<unsigned char>(data[i]));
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

// pl061_set_output DEVICE setting output PIN to LEVEL
// pl011_put_fifo new char 0xHH read_count now N
void Machine::take_trace_line(const std::string& line) {
  if (line.starts_with("pl061_set_output ")) {
    int pin = -1, level = -1;
    const std::string prefix = "pl061_set_output " + led_device_ + " ";
    if (line.starts_with(prefix) &&
        // NOLINTNEXTLINE(cert-err34-c): QEMU's pin numbers and levels are single digits
        std::sscanf(line.c_str() + prefix.size(), "setting output %d to %d", &pin, &level) == 2 &&
        pin == kLedPin && (level != 0) != led_) {
      led_ = level != 0;
      add_event(led_ ? "led on" : "led off");
    }
  } else if (line.starts_with("pl011_put_fifo ")) {
    unsigned byte = 0;
    if (inbound_.empty()) return;
    const Link link = inbound_.front();
    inbound_.pop_front();
    // NOLINTNEXTLINE(cert-err33-c,cert-err34-c): QEMU writes every such line with its byte in hex
    std::sscanf(line.c_str(), "pl011_put_fifo new char 0x%x", &byte);
    char text[32];
    std::snprintf(text, sizeof text, "rx %s %02X", link_name(static_cast<int>(link)), byte & 0xFF);
    add_event(text);
  } else {
    qemu_messages_ += line + "\n";
  }
}

// --- gdb remote protocol ---------------------------------------------------------------

void Machine::gdb_send(const std::string& payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  const std::string packet = "$" + payload + tail;
  write_all(gdb_, packet.data(), packet.size());
}

// The next packet's payload; acknowledgements ('+') are skipped.
std::string Machine::gdb_reply() {
  const uint64_t give_up = wall_ms() + kReplyTimeoutMs;
  for (;;) {
    const size_t start = gdb_in_.find('$');
    if (start != std::string::npos) {
      const size_t end = gdb_in_.find('#', start);
      if (end != std::string::npos && end + 2 < gdb_in_.size()) {
        std::string payload = gdb_in_.substr(start + 1, end - start - 1);
        gdb_in_.erase(0, end + 3);
        return payload;
      }
    }
    if (wall_ms() > give_up) qemu_failed("the gdb stub did not answer");
    pump(10);
  }
}

std::string Machine::gdb_command(const std::string& payload) {
  gdb_send(payload);
  return gdb_reply();
}

void Machine::wait_for_stop() {
  for (;;) {
    const std::string reply = gdb_reply();
    if (!reply.empty() && (reply[0] == 'T' || reply[0] == 'S')) break;
    if (!reply.empty() && (reply[0] == 'W' || reply[0] == 'X')) qemu_failed("the machine ended");
  }
  running_ = false;
  pc_ = read_register(15);
}

void Machine::halt() {
  if (!running_) return;
  write_all(gdb_, "\x03", 1);
  wait_for_stop();
  // QEMU wrote what the processor sent before it stopped: take it all.
  while (pump(0)) {
  }
}

// From a breakpoint, the instruction there is stepped over with the
// breakpoint lifted first; QEMU steps with interrupts held off.
void Machine::resume() {
  if (sites_.contains(pc_) && pc_ != lifted_) {
    const std::string address = address_text(pc_);
    gdb_command("z0," + address + ",2");
    gdb_send("s");
    wait_for_stop();
    gdb_command("Z0," + address + ",2");
  }
  gdb_send("c");
  running_ = true;
}

// 'g' (QEMU answers 'p' only to a client that read its target description):
// r0 to r15 come first, a word each, in target byte order.
uint32_t Machine::read_register(int number) {
  const std::vector<uint8_t> bytes = unhex(gdb_command("g"));
  const size_t at = static_cast<size_t>(number) * 4;
  if (number < 0 || number > 15 || bytes.size() < at + 4) qemu_failed("cannot read a register");
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

std::vector<uint8_t> Machine::read_memory(uint32_t address, uint32_t size) {
  std::vector<uint8_t> bytes;
  for (uint32_t done = 0; done < size;) {
    const uint32_t chunk = std::min<uint32_t>(size - done, 1024);
    const std::vector<uint8_t> part =
        unhex(gdb_command("m" + address_text(address + done) + "," + address_text(chunk)));
    if (part.size() != chunk) qemu_failed("cannot read memory at " + address_text(address + done));
    bytes.insert(bytes.end(), part.begin(), part.end());
    done += chunk;
  }
  return bytes;
}

uint32_t Machine::read_word(uint32_t address) {
  const std::vector<uint8_t> b = read_memory(address, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void Machine::write_memory(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const size_t chunk = std::min<size_t>(bytes.size() - done, 512);
    const std::string payload = "M" + address_text(address + static_cast<uint32_t>(done)) + "," +
                                address_text(static_cast<uint32_t>(chunk)) + ":" +
                                hex(bytes.data() + done, chunk);
    if (gdb_command(payload) != "OK") qemu_failed("cannot write memory");
    done += chunk;
  }
}

// --- QMP ---------------------------------------------------------------------------------

std::string Machine::qmp_command(const std::string& json) {
  const std::string line = json + "\n";
  write_all(qmp_, line.data(), line.size());
  const uint64_t give_up = wall_ms() + kReplyTimeoutMs;
  while (qmp_returns_.empty()) {
    if (wall_ms() > give_up) qemu_failed("QMP did not answer");
    pump(10);
  }
  std::string reply = qmp_returns_.front();
  qmp_returns_.pop_front();
  if (reply.find("\"error\"") != std::string::npos) qemu_failed("QMP: " + reply);
  return reply;
}

// QEMU's instruction count, which query-replay reports with -icount.
uint64_t Machine::icount() {
  const std::optional<uint64_t> n =
      json_number(qmp_command(R"({"execute": "query-replay"})"), "icount");
  if (!n) qemu_failed("query-replay has no instruction count");
  return *n;
}

uint64_t Machine::now_ns() { return icount() * kNsPerInstruction + credited_ns_ - epoch_ns_; }

// --- Reset ---------------------------------------------------------------------------------

namespace {

// PL011 registers that QEMU 7.2's model keeps across a system reset, with
// their reset values (datasheet, UART register map): UARTLCRH, UARTIBRD,
// UARTFBRD, UARTIFLS (half full both ways), UARTIM, UARTCTL (TXE and RXE set,
// UARTEN clear), UARTDMACTL; and UARTICR, written with every source.
constexpr std::pair<uint32_t, uint32_t> kUartResetValues[] = {
    {0x02C, 0x000}, {0x024, 0x000}, {0x028, 0x000}, {0x034, 0x012},
    {0x038, 0x000}, {0x030, 0x300}, {0x048, 0x000}, {0x044, 0x7FF}};
constexpr uint32_t kUartBase[2] = {0x4000C000, 0x4000D000};

std::vector<uint8_t> word_bytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace

void Machine::reset() {
  halt();
  // Whatever QEMU wrote before the reset belongs to the session that ends.
  while (pump(0)) {
  }
  qmp_events_.clear();
  qmp_command(R"({"execute": "system_reset"})");
  // QEMU resets in its main loop after the reply; its RESET event says it is done.
  const uint64_t give_up = wall_ms() + kReplyTimeoutMs;
  while (std::none_of(qmp_events_.begin(), qmp_events_.end(), [](const std::string& e) {
    return e.find("\"RESET\"") != std::string::npos;
  })) {
    if (wall_ms() > give_up) qemu_failed("no RESET event after system_reset");
    pump(10);
  }
  qmp_events_.clear();
  // The receive FIFOs, and the bytes still on their way to them, are emptied
  // by reads of the data register; then the registers get their reset values.
  for (int link = 0; link < 2; ++link) {
    const uint32_t base = kUartBase[link];
    for (int quiet = 0; quiet < 3;) {
      if ((read_word(base + kUartFr) & kFrRxEmpty) == 0) {
        read_word(base);
        quiet = 0;
      } else if (!pump(inbound_.empty() ? 0 : 5)) {
        ++quiet;
      }
    }
    for (const auto& [offset, value] : kUartResetValues)
      write_memory(base + offset, word_bytes(value));
  }
  while (pump(0)) {
  }
  gdb_in_.clear();  // no command is outstanding: nothing here answers one
  pc_ = read_register(15);
  for (std::string& out : out_) out.clear();
  inbound_.clear();
  events_.clear();
  stamped_ = 0;
  led_ = false;
  parked_in_.clear();
  restore_breakpoint();
  lift_ns_ = kFirstLiftNs;
  credited_ns_ = 0;
  epoch_ns_ = 0;
  epoch_ns_ = now_ns();
}

// --- Running -------------------------------------------------------------------------------

void Machine::send(Link link, const std::string& bytes) {
  if (bytes.empty()) return;
  halt();
  for (size_t i = 0; i < bytes.size(); ++i) inbound_.push_back(link);
  write_all(link_[static_cast<int>(link)], bytes.data(), bytes.size());
}

// With the processor halted, waits until every byte sent is in a UART's
// FIFO; bytes that a full (or, FIFOs off, occupied) receiver cannot take
// stay in the socket, and once none has moved for a second they count as
// waiting on the wire. QEMU moves the others within milliseconds.
void Machine::settle_inbound() {
  uint64_t quiet_since = wall_ms();
  while (!inbound_.empty() && wall_ms() - quiet_since < 1000) {
    const size_t before = inbound_.size();
    pump(5);
    if (inbound_.size() != before) quiet_since = wall_ms();
  }
}

bool Machine::idle_at(const Site& site) {
  switch (site.kind) {
    case Breakpoint::IdleLoop:
      // Idle unless an enabled interrupt is pending, which the next
      // instruction would take.
      return (read_word(kNvicEnable) & read_word(kNvicPending)) == 0;
    case Breakpoint::ReceivePoll:
      return (read_word(read_register(0) + kUartFr) & kFrRxEmpty) != 0;
    case Breakpoint::Park:
      break;
  }
  return false;
}

// A receive poll that finds a byte (or a status) goes on without a stop at
// each turn: its breakpoint is lifted for a while of board time, twice as
// long each time in a row that the poll is found busy, up to a second.
void Machine::lift_breakpoint() {
  gdb_command("z0," + address_text(pc_) + ",2");
  lifted_ = pc_;
  lifted_until_ns_ = now_ns() + lift_ns_;
  lift_ns_ = std::min<uint64_t>(2 * lift_ns_, 1'000'000'000);
}

void Machine::restore_breakpoint() {
  if (lifted_ == 0) return;
  gdb_command("Z0," + address_text(lifted_) + ",2");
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
      pump(1);
      stamp_events();
      if (gdb_in_.find('$') != std::string::npos) {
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

bool Machine::run_interactive(int in_fd, int out_fd) {
  constexpr char kQuit = 0x1D;  // Ctrl-]
  size_t shown = 0;
  resume();
  for (;;) {
    pollfd key{in_fd, POLLIN, 0};
    if (poll(&key, 1, 0) > 0) {
      char keys[64];
      const ssize_t n = read(in_fd, keys, sizeof keys);
      if (n <= 0) return false;
      const std::string typed(keys, static_cast<size_t>(n));
      const size_t quit = typed.find(kQuit);
      const std::string bytes = typed.substr(0, quit);
      write_all(link_[0], bytes.data(), bytes.size());
      if (quit != std::string::npos) return false;
    }
    pump(10, in_fd);
    const std::string& out = out_[0];
    if (out.size() > shown) {
      write_all(out_fd, out.data() + shown, out.size() - shown);
      shown = out.size();
    }
    if (gdb_in_.find('$') != std::string::npos) {
      wait_for_stop();
      const auto site = sites_.find(pc_);
      if (site != sites_.end() && site->second.kind == Breakpoint::Park) {
        parked_in_ = site->second.name;
        return true;
      }
      resume();
    }
  }
}

// --- Stack ---------------------------------------------------------------------------------

void Machine::paint_stack() {
  const elf::Section* stack = image_.section(".stack");
  if (stack == nullptr) throw std::runtime_error("the image has no .stack section");
  std::vector<uint8_t> paint(stack->size);
  for (size_t i = 0; i < paint.size(); ++i)
    paint[i] = static_cast<uint8_t>(kStackPaint >> (8 * (i % 4)));
  write_memory(stack->address, paint);
}

std::pair<uint32_t, uint32_t> Machine::stack_use() {
  halt();
  const elf::Section* stack = image_.section(".stack");
  if (stack == nullptr) throw std::runtime_error("the image has no .stack section");
  const std::vector<uint8_t> words = read_memory(stack->address, stack->size);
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
