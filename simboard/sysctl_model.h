// System control of the simulated TM4C123: the run-mode clock configuration
// (RCC, RCC2) and the run-mode clock gates of the GPIO ports and the UARTs.
#pragma once

#include <cstdint>
#include <optional>

#include "board/tm4c123_registers.h"
#include "simboard/unsupported.h"

namespace sim {

class SysCtl {
 public:
  static constexpr uint32_t kBase = tm4c123::kSysCtl;

  // Takes an RCC-layout clock word; only words that give 16 MHz are modelled.
  void clock_set(uint32_t config);
  uint32_t clock_hz() const;
  void periph_enable(uint32_t id);
  bool gpio_clocked(uint32_t port) const { return ((rcgcgpio_ >> port) & 1) != 0; }
  bool uart_clocked(uint32_t uart) const { return ((rcgcuart_ >> uart) & 1) != 0; }

  // A register's word by its offset from kBase; none where it is not modelled.
  std::optional<uint32_t> peek(uint32_t offset) const;
  uint32_t read(uint32_t offset) const;
  [[nodiscard]] Refused write(uint32_t offset, uint32_t value);

 private:
  Refused set_rcc(uint32_t config);

  uint32_t rcc_ = tm4c123::sysctl::kRccReset;
  uint32_t rcc2_ = tm4c123::sysctl::kRcc2Reset;
  uint32_t rcgcgpio_ = 0;
  uint32_t rcgcuart_ = 0;
};

}  // namespace sim
