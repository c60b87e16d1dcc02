// The GPIO ports of the simulated TM4C123.
#include "simboard/gpio_model.h"

#include "board/board.h"
#include "board/tm4c123_registers.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

using tm4c123::gpio::kAfsel;
using tm4c123::gpio::kDen;
using tm4c123::gpio::kDir;
using tm4c123::gpio::kPctl;
constexpr uint32_t kDataEnd = tm4c123::gpio::kData + (0x100u << tm4c123::gpio::kDataMaskShift);
constexpr uint32_t kPctlField = (1u << tm4c123::gpio::kPctlFieldBits) - 1;

}  // namespace

int Gpio::port_at(uint32_t address) {
  const uint32_t aperture = address & ~(tm4c123::kBlockBytes - 1);
  for (int n = 0; n < kPorts; ++n) {
    if (board::gpio_port_base(static_cast<uint32_t>(n)) == aperture) return n;
  }
  return -1;
}

void Gpio::type_output(int port, uint8_t pins) {
  Port& p = ports_[port];
  p.dir |= pins;
  p.afsel &= static_cast<uint8_t>(~pins);
  p.den |= pins;
}

void Gpio::type_uart(int port, uint8_t pins) {
  Port& p = ports_[port];
  p.afsel |= pins;
  p.den |= pins;
}

std::optional<uint32_t> Gpio::peek(int port, uint32_t offset) const {
  const Port& p = ports_[port];
  if (offset < kDataEnd) return p.data & (offset >> tm4c123::gpio::kDataMaskShift);
  switch (offset & ~3u) {
    case kDir:
      return p.dir;
    case kAfsel:
      return p.afsel;
    case kDen:
      return p.den;
    case kPctl:
      return p.pctl;
    default:
      return std::nullopt;
  }
}

uint32_t Gpio::read(int port, uint32_t offset) const {
  if (const std::optional<uint32_t> value = peek(port, offset)) return *value;
  unsupported("GPIO read at", board::gpio_port_base(static_cast<uint32_t>(port)) + offset);
}

Refused Gpio::write(int port, uint32_t offset, uint32_t value) {
  Port& p = ports_[port];
  const auto byte = static_cast<uint8_t>(value);
  if (offset < kDataEnd) {
    const auto mask = static_cast<uint8_t>(offset >> tm4c123::gpio::kDataMaskShift);
    p.data = static_cast<uint8_t>((p.data & ~mask) | (byte & mask));
    return std::nullopt;
  }
  switch (offset) {
    case kDir:
      p.dir = byte;
      return std::nullopt;
    case kAfsel:
      p.afsel = byte;
      return std::nullopt;
    case kDen:
      p.den = byte;
      return std::nullopt;
    case kPctl:
      p.pctl = value;
      return std::nullopt;
    default:
      return Refusal{"GPIO write at", board::gpio_port_base(static_cast<uint32_t>(port)) + offset};
  }
}

// A pin serves its UART when its port is clocked, the pin is handed to its
// alternate function and GPIOPCTL selects the UART there (the pin-mux codes
// of board/board.h: PA0/PA1 U0RX/U0TX, PC4/PC5 U1RX/U1TX).
bool Gpio::routes(Link link, bool receive) const {
  const uint32_t code = link == Link::Operator
                            ? (receive ? board::kPinPA0U0Rx : board::kPinPA1U0Tx)
                            : (receive ? board::kPinPC4U1Rx : board::kPinPC5U1Tx);
  const auto port = static_cast<int>(tm4c123::pinmux_port(code));
  const uint32_t shift = tm4c123::pinmux_shift(code);
  const uint32_t pin = 1u << (shift / tm4c123::gpio::kPctlFieldBits);
  const Port& p = ports_[port];
  return clocked(port) && (p.afsel & pin) && (p.den & pin) &&
         ((p.pctl >> shift) & kPctlField) == tm4c123::pinmux_function(code);
}

bool Gpio::led_on() const {
  const Port& f = ports_[5];
  const uint8_t pin = board::kActivityLed;
  return clocked(5) && (f.dir & pin) && (f.den & pin) && !(f.afsel & pin) && (f.data & pin);
}

}  // namespace sim
