// The gdb remote protocol client: framing, and the few requests the runner makes.
#include "qemurunner/gdb_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "hostio/le_words.h"

namespace phqemu {

namespace {

// The limit holds for each packet, so a `reply` that first takes owed replies can wait longer in
// all.
constexpr int kReplyTimeoutMs = 10'000;

std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error(std::string("gdb stub: not a hex digit: ") + c);
}

// An odd last digit is dropped, so callers must check the length of what they get.
std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return bytes;
}

// Bare hex without "0x" or leading zeros, as the protocol writes both addresses and lengths.
std::string address_text(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", address);
  return text;
}

// The cast matters where plain char is signed: bytes from 0x80 up would otherwise be subtracted.
// "OK" is 0x4F + 0x4B = 0x9A.
unsigned checksum(std::string_view payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  return sum & 0xFF;
}

}  // namespace

// "g" becomes "$g#67". The payload goes in unescaped, so it must not contain '$', '#' or '}'.
std::string gdb_frame(std::string_view payload) {
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", checksum(payload));
  std::string packet = "$";
  packet += payload;
  return packet + tail;
}

std::optional<std::string> gdb_take_packet(std::string& buffer) {
  const size_t start = buffer.find('$');
  if (start == std::string::npos) return std::nullopt;
  const size_t end = buffer.find('#', start);
  // Both checksum digits must be there: "$OK#9" stays in the buffer untouched until more data
  // completes it.
  if (end == std::string::npos || end + 2 >= buffer.size()) return std::nullopt;
  std::string payload = buffer.substr(start + 1, end - start - 1);
  const std::string sent = buffer.substr(end + 1, 2);
  // Erased before the checksum is compared, so a bad packet is not met again after the throw.
  buffer.erase(0, end + 3);
  if (std::stoul(sent, nullptr, 16) != checksum(payload)) {
    throw std::runtime_error("gdb stub: bad checksum on packet " + payload);
  }
  return payload;
}

// The handler only appends to `in_`; packets are cut from it in `next_packet`. It captures `this`,
// so the client must stay at its address for as long as the pump can call the handler.
GdbClient::GdbClient(DescriptorPump& pump, int fd, DescriptorPump::EndHandler on_end)
    : pump_(pump), fd_(fd) {
  pump_.add(
      fd_, [this](std::string_view data) { in_ += data; }, std::move(on_end));
}

void GdbClient::send(std::string_view payload) {
  // Changed registers must reach the stub before any request that relies on them, above all a
  // resume.
  flush_registers();
  const std::string packet = gdb_frame(payload);
  send_all(fd_, packet);
}

void GdbClient::post(std::string_view payload, bool must_be_ok, std::string what) {
  send(payload);
  // Kept in the order of sending, which is the order in which the stub answers.
  owed_.push_back({must_be_ok, std::move(what)});
}

// A packet already in `in_` is returned without polling. Otherwise the shared pump runs in steps
// of 10 ms, so the handlers of the other channels may be called while this waits.
std::string GdbClient::next_packet() {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  for (;;) {
    if (std::optional<std::string> payload = gdb_take_packet(in_)) return *payload;
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the gdb stub did not answer");
    }
    pump_.pump(10);
  }
}

void GdbClient::take_owed_replies() {
  while (!owed_.empty()) {
    const std::string payload = next_packet();
    const Owed owed = std::move(owed_.front());
    // Taken off before the check, so that the count of owed replies still matches the stream if
    // this throws.
    owed_.pop_front();
    if (owed.must_be_ok && payload != "OK") throw std::runtime_error("gdb stub: " + owed.what);
  }
}

std::string GdbClient::reply() {
  take_owed_replies();
  return next_packet();
}

// Scans as `gdb_take_packet` does, but takes nothing and checks no checksum. With two replies
// owed, only a third whole packet makes this true.
bool GdbClient::has_packet() const {
  size_t packets = 0;
  for (size_t at = 0;; ++packets) {
    const size_t start = in_.find('$', at);
    if (start == std::string::npos) break;
    const size_t end = in_.find('#', start);
    if (end == std::string::npos || end + 2 >= in_.size()) break;
    at = end + 3;
  }
  return packets > owed_.size();
}

// The interrupt is a single raw byte outside the packet framing, so it does not go through `send`
// and flushes no registers.
void GdbClient::interrupt() { send_all(fd_, "\x03"); }

void GdbClient::resume(bool step) {
  // Sent before the block is cleared, because `send` may still have to write that block back.
  send(step ? "s" : "c");
  block_.clear();
}

const std::string& GdbClient::block() {
  if (block_.empty()) {
    block_ = command("g");
    block_dirty_ = false;
  }
  return block_;
}

void GdbClient::flush_registers() {
  if (!block_dirty_) return;
  // Cleared before `post`, which comes back here through `send`; otherwise the two would call each
  // other without end.
  block_dirty_ = false;
  post("G" + block_, true, "cannot write the registers");
}

uint32_t GdbClient::read_register(int number) {
  const std::string& text = block();
  // A register is 8 hex digits, so r13 starts at digit 104. The digits are in memory order:
  // "00040020" is 0x20000400.
  const size_t at = static_cast<size_t>(number) * 8;
  if (number < 0 || number > 15 || text.size() < at + 8) {
    throw std::runtime_error("gdb stub: cannot read register r" + std::to_string(number));
  }
  return hostio::le32(unhex(std::string_view(text).substr(at, 8)).data());
}

GdbClient::Core GdbClient::read_core() {
  const std::vector<uint8_t> bytes = unhex(block());
  // 64 bytes of r0 to r15, 96 of FPA registers and 4 of FPS put xPSR at byte 164, so the block
  // must have at least 168 bytes.
  constexpr size_t kXpsrAt = 16 * 4 + 8 * 12 + 4;
  if (bytes.size() < kXpsrAt + 4) throw std::runtime_error("gdb stub: short register packet");
  Core core{};
  for (size_t i = 0; i < 16; ++i) core.r[i] = hostio::le32(bytes.data() + 4 * i);
  core.xpsr = hostio::le32(bytes.data() + kXpsrAt);
  return core;
}

// 'G' with the whole 'g' block ('P' QEMU takes only from a client that read
// its target description), sent before the next request.
void GdbClient::write_register(int number, uint32_t value) {
  // 'G' replaces all registers at once, so the current block must be loaded first for the others
  // to keep their values.
  block();
  const size_t at = static_cast<size_t>(number) * 8;
  if (number < 0 || number > 15 || block_.size() < at + 8) {
    throw std::runtime_error("gdb stub: cannot write register r" + std::to_string(number));
  }
  uint8_t b[4];
  hostio::put_le32(b, value);
  // Eight digits replace eight, so the other registers stay in place. Reads at this stop see the
  // new value even before it is sent.
  block_.replace(at, 8, hex(b, 4));
  block_dirty_ = true;
}

std::vector<uint8_t> GdbClient::read_memory(uint32_t address, uint32_t size) {
  std::vector<uint8_t> bytes;
  for (uint32_t done = 0; done < size;) {
    // 2500 bytes are read as 1024, 1024 and 452; a size of 0 sends nothing and gives an empty
    // result.
    const uint32_t chunk = std::min<uint32_t>(size - done, 1024);
    const std::vector<uint8_t> part =
        unhex(command("m" + address_text(address + done) + "," + address_text(chunk)));
    if (part.size() != chunk) {
      throw std::runtime_error("gdb stub: cannot read memory at " + address_text(address + done));
    }
    bytes.insert(bytes.end(), part.begin(), part.end());
    done += chunk;
  }
  return bytes;
}

uint32_t GdbClient::read_word(uint32_t address) {
  // `read_memory` throws unless it got all 4 bytes, so the pointer is good for a whole word.
  return hostio::le32(read_memory(address, 4).data());
}

std::vector<uint32_t> GdbClient::read_words(const std::vector<uint32_t>& addresses) {
  // The requests below bypass `send`, so the flush it would do is done here.
  flush_registers();
  std::string requests;
  for (const uint32_t address : addresses) {
    requests += gdb_frame("m" + address_text(address) + ",4");
  }
  send_all(fd_, requests);
  // Replies to earlier posts arrive ahead of these answers and must be taken first, or they would
  // be read as words.
  take_owed_replies();
  std::vector<uint32_t> words;
  for (const uint32_t address : addresses) {
    const std::vector<uint8_t> bytes = unhex(next_packet());
    // An error reply shows up as a wrong length: "E14" decodes to one byte.
    if (bytes.size() != 4) {
      throw std::runtime_error("gdb stub: cannot read memory at " + address_text(address));
    }
    words.push_back(hostio::le32(bytes.data()));
  }
  return words;
}

void GdbClient::write_memory(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const size_t chunk = std::min<size_t>(bytes.size() - done, 512);
    const std::string payload = "M" + address_text(address + static_cast<uint32_t>(done)) + "," +
                                address_text(static_cast<uint32_t>(chunk)) + ":" +
                                hex(bytes.data() + done, chunk);
    // Only sent here: a refusal is thrown by a later call that takes an answer, and it names the
    // start of the whole write, not the chunk that failed.
    post(payload, true, "cannot write memory at " + address_text(address));
    done += chunk;
  }
}

void GdbClient::write_word(uint32_t address, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  hostio::put_le32(bytes.data(), value);
  write_memory(address, bytes);
}

void GdbClient::set_breakpoint(uint32_t address) {
  // Waits for the answer, unlike a memory write, so a refused breakpoint is reported before the
  // processor can be resumed.
  if (command("Z0," + address_text(address) + ",2") != "OK") {
    throw std::runtime_error("gdb stub: cannot set a breakpoint at " + address_text(address));
  }
}

void GdbClient::clear_breakpoint(uint32_t address) {
  // The result is ignored, but the reply is still owed and taken, so that it is not mistaken for
  // the next answer.
  post("z0," + address_text(address) + ",2", false, "");
}

}  // namespace phqemu
