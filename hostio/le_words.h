// Little-endian words in byte buffers, as the chip stores them: what the
// host tools read from images, the gdb stub's memory and the emulators'
// memory, and write back.
#pragma once

#include <cstdint>

namespace hostio {

constexpr uint16_t le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

constexpr uint32_t le32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

constexpr void put_le16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void put_le32(uint8_t* bytes, uint32_t value) {
  put_le16(bytes, static_cast<uint16_t>(value));
  put_le16(bytes + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace hostio
