// The GPIO ports of the simulated TM4C123.
#include "simboard/gpio_model.h"

#include "board/board.h"
#include "simboard/unsupported.h"

namespace sim {

namespace {

// Register offsets in a port's aperture (datasheet, GPIO register map).
constexpr uint32_t kDataEnd = 0x400;  // GPIODATA: address bits 9:2 mask the pins accessed
constexpr uint32_t kDir = 0x400;      // GPIODIR: 1 = output
constexpr uint32_t kAfsel = 0x420;    // GPIOAFSEL: 1 = the pin's alternate function
constexpr uint32_t kDen = 0x51C;      // GPIODEN: digital enable
constexpr uint32_t kPctl = 0x52C;     // GPIOPCTL: 4 bits a pin, the alternate function's number

}  // namespace

int Gpio::port_at(uint32_t address) {
  const uint32_t aperture = address & ~0xFFFu;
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

uint32_t Gpio::read(int port, uint32_t offset) const {
  const Port& p = ports_[port];
  if (offset < kDataEnd) return p.data & (offset >> 2);
  switch (offset) {
    case kDir:
      return p.dir;
    case kAfsel:
      return p.afsel;
    case kDen:
      return p.den;
    case kPctl:
      return p.pctl;
    default:
      unsupported("GPIO read at", board::gpio_port_base(static_cast<uint32_t>(port)) + offset);
  }
}

void Gpio::write(int port, uint32_t offset, uint32_t value) {
  Port& p = ports_[port];
  const auto byte = static_cast<uint8_t>(value);
  if (offset < kDataEnd) {
    const auto mask = static_cast<uint8_t>(offset >> 2);
    p.data = static_cast<uint8_t>((p.data & ~mask) | (byte & mask));
    return;
  }
  switch (offset) {
    case kDir:
      p.dir = byte;
      break;
    case kAfsel:
      p.afsel = byte;
      break;
    case kDen:
      p.den = byte;
      break;
    case kPctl:
      p.pctl = value;
      break;
    default:
      unsupported("GPIO write at", board::gpio_port_base(static_cast<uint32_t>(port)) + offset);
  }
}

// A pin serves its UART when its port is clocked, the pin is handed to its
// alternate function and GPIOPCTL selects the UART there: PA0/PA1 function 1
// (U0RX/U0TX), PC4/PC5 function 2 (U1RX/U1TX).
bool Gpio::routes(Link link, bool receive) const {
  const int port = link == Link::Operator ? 0 : 2;
  const int pin = (link == Link::Operator ? 0 : 4) + (receive ? 0 : 1);
  const uint32_t function = link == Link::Operator ? 1 : 2;
  const Port& p = ports_[port];
  return clocked(port) && (p.afsel & (1u << pin)) && (p.den & (1u << pin)) &&
         ((p.pctl >> (4 * pin)) & 0xF) == function;
}

bool Gpio::led_on() const {
  const Port& f = ports_[5];
  const uint8_t pin = board::kActivityLed;
  return clocked(5) && (f.dir & pin) && (f.den & pin) && !(f.afsel & pin) && (f.data & pin);
}

}  // namespace sim
