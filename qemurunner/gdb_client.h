// A client of QEMU's gdb stub (the gdb remote serial protocol): packets
// framed as $payload#checksum, the stub's '+' acknowledgements passed over;
// registers, memory and breakpoints of the halted processor; the stop
// replies of a running one.
//
// Each request to the stub is a round trip through QEMU's main loop, so the
// client saves them: the registers are read once a stop (the stub's stop
// reply carries none) and written back in one 'G' with the next request;
// writes are sent without waiting, their replies checked when the next
// answer is taken; several words are read in one go.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qemurunner/descriptor_pump.h"

namespace phqemu {

// $payload#hh, hh the payload's byte sum modulo 256 in lower-case hex.
std::string gdb_frame(std::string_view payload);
// Takes the first whole packet off the front of `buffer` and returns its
// payload; acknowledgements and anything before the '$' go with it. Throws
// std::runtime_error when its checksum is wrong.
std::optional<std::string> gdb_take_packet(std::string& buffer);

class GdbClient {
 public:
  // `fd` is the stub's socket; the client adds it to `pump`, with `on_end`
  // for QEMU closing it.
  GdbClient(DescriptorPump& pump, int fd, DescriptorPump::EndHandler on_end);

  // QEMU's stub (system emulation) sends its packets without waiting for an
  // acknowledgement, so none is sent back.
  void send(std::string_view payload);
  // The next packet's payload, waiting up to 10 s of wall time for it.
  std::string reply();
  std::string command(std::string_view payload) {
    send(payload);
    return reply();
  }
  // Sends a request whose reply is taken later, before the next answer: it
  // must be "OK" when `must_be_ok`, else throws then with `what`.
  void post(std::string_view payload, bool must_be_ok, std::string what);
  // Whether a whole packet waits beyond the replies still owed to posted
  // requests (a running processor's stop reply).
  bool has_packet() const;
  // Resumes the processor ('c', or 's' for one instruction); the registers
  // read at this stop are forgotten.
  void resume(bool step);
  // The registers changed behind the client's back (a reset): read them again.
  // Register writes not yet sent are dropped with them.
  void forget_registers() {
    block_.clear();
    block_dirty_ = false;
  }
  // Ctrl-C: asks a running processor to stop; its stop reply follows.
  void interrupt();

  // 'g' (QEMU answers 'p' only to a client that read its target
  // description): r0 to r15 come first, a word each, in target byte order.
  uint32_t read_register(int number);
  // r0 to r15 and xPSR, from one 'g': QEMU's M-profile layout puts eight
  // 12-byte FPA registers and FPS between pc and xPSR.
  struct Core {
    uint32_t r[16];
    uint32_t xpsr;
  };
  Core read_core();
  void write_register(int number, uint32_t value);
  std::vector<uint8_t> read_memory(uint32_t address, uint32_t size);
  uint32_t read_word(uint32_t address);
  // One word at each address, the requests sent together.
  std::vector<uint32_t> read_words(const std::vector<uint32_t>& addresses);
  void write_memory(uint32_t address, const std::vector<uint8_t>& bytes);
  void write_word(uint32_t address, uint32_t value);
  // A software breakpoint on a 2-byte Thumb instruction.
  void set_breakpoint(uint32_t address);
  void clear_breakpoint(uint32_t address);

 private:
  // The 'g' block of this stop, read on first use; empty when unknown.
  const std::string& block();
  void flush_registers();
  void take_owed_replies();
  std::string next_packet();

  DescriptorPump& pump_;
  int fd_;
  std::string in_;
  std::string block_;
  bool block_dirty_ = false;
  struct Owed {
    bool must_be_ok;
    std::string what;
  };
  std::deque<Owed> owed_;
};

}  // namespace phqemu
