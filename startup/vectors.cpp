// The processor's vector table and the handlers that park the processor.
//
// The table sits in .intvecs at address 0. Interrupt 21 (the operator link)
// enters the application's UARTIntHandler; interrupt 22 (the sensor link)
// enters STARTUP_SENSOR_LINK_HANDLER, which each image chooses when it is
// built. Every other entry parks the processor in an endless loop.
#include <cstdint>

#include "board/tm4c123_registers.h"
#include "startup.h"

#ifndef STARTUP_SENSOR_LINK_HANDLER
#error "each image chooses the sensor link's handler: IntDefaultHandler or UARTIntHandler"
#endif

#if !defined(PHS_SIMULATED_BOARD)
// The address just past the .stack section, set by the linker script. Declared
// as a function only so that its address is a constant the table can hold.
extern "C" void __stack_end();  // NOLINT(bugprone-reserved-identifier): the linker script's name
#endif

namespace {

constexpr std::array<Vector, kVectorCount> make_table() {
  std::array<Vector, kVectorCount> table{};
#if defined(PHS_SIMULATED_BOARD)
  // The simulated board performs reset itself and has no stack word.
  table[0] = nullptr;
  table[1] = nullptr;
#else
  table[0] = &__stack_end;
  table[1] = &ResetISR;
#endif
  table[2] = &NmiSR;
  table[3] = &FaultISR;
  for (uint32_t n = 4; n < tm4c123::kVectorWords; ++n) {
    table[n] = tm4c123::reserved_vector(n) ? nullptr : &IntDefaultHandler;
  }
  table[tm4c123::kUart0Exception] = &UARTIntHandler;
  table[tm4c123::kUart1Exception] = &STARTUP_SENSOR_LINK_HANDLER;
  return table;
}

}  // namespace

#if defined(PHS_SIMULATED_BOARD)
// NOLINTNEXTLINE(cert-err58-cpp): constinit, so nothing runs and nothing can throw
constinit const std::array<Vector, kVectorCount> g_pfnVectors = make_table();
#else
[[gnu::section(".intvecs"), gnu::used]] constinit const std::array<Vector, kVectorCount>
    g_pfnVectors = make_table();
#endif

// Each parks the processor at its exception's priority until reset.
extern "C" void NmiSR() {
  for (;;) {
  }
}

extern "C" void FaultISR() {
  for (;;) {
  }
}

extern "C" void IntDefaultHandler() {
  for (;;) {
  }
}
