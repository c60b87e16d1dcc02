// The GPIO ports A to F of the simulated TM4C123: direction, alternate
// function, digital enable, pin mux and data of each port, the pins that
// carry the two UARTs, and the activity LED on PF2.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "simboard/board_time.h"
#include "simboard/sysctl_model.h"
#include "simboard/unsupported.h"

namespace sim {

class Gpio {
 public:
  static constexpr int kPorts = 6;  // A to F

  explicit Gpio(const SysCtl& sysctl) : sysctl_(sysctl) {}

  // The port (0 = A ... 5 = F) whose APB aperture holds `address`, or -1.
  static int port_at(uint32_t address);
  bool clocked(int port) const { return sysctl_.gpio_clocked(static_cast<uint32_t>(port)); }

  void type_output(int port, uint8_t pins);
  void type_uart(int port, uint8_t pins);
  // A register's word by its offset in the port's aperture; none where it
  // is not modelled.
  std::optional<uint32_t> peek(int port, uint32_t offset) const;
  uint32_t read(int port, uint32_t offset) const;
  [[nodiscard]] Refused write(int port, uint32_t offset, uint32_t value);

  // Whether the link's receive (or transmit) pin serves its UART.
  bool routes(Link link, bool receive) const;
  // Whether PF2 drives the LED high.
  bool led_on() const;

 private:
  struct Port {
    uint8_t dir = 0, afsel = 0, den = 0, data = 0;
    uint32_t pctl = 0;
  };

  const SysCtl& sysctl_;
  std::array<Port, kPorts> ports_{};
};

}  // namespace sim
