// System control of the simulated TM4C123: the run-mode clock configuration
// (RCC, RCC2) and the run-mode clock gates of the GPIO ports and the UARTs.
#pragma once

#include <cstdint>

namespace sim {

class SysCtl {
 public:
  static constexpr uint32_t kBase = 0x400FE000;

  // Takes an RCC-layout clock word; only words that give 16 MHz are modelled.
  void clock_set(uint32_t config);
  uint32_t clock_hz() const;
  void periph_enable(uint32_t id);
  bool gpio_clocked(uint32_t port) const { return ((rcgcgpio_ >> port) & 1) != 0; }
  bool uart_clocked(uint32_t uart) const { return ((rcgcuart_ >> uart) & 1) != 0; }

  uint32_t read(uint32_t offset) const;
  void write(uint32_t offset, uint32_t value);

 private:
  // Reset values (datasheet, RCC and RCC2): the precision internal
  // oscillator, PLL powered down and bypassed, no divider; RCC2 not in use.
  uint32_t rcc_ = 0x078E3AD1;
  uint32_t rcc2_ = 0x07C06810;
  uint32_t rcgcgpio_ = 0;
  uint32_t rcgcuart_ = 0;
};

}  // namespace sim
