// The start-up module's interface: the vector table and the entry points that
// every firmware image binds into it.
#pragma once

#include <array>

#include "board/tm4c123_registers.h"

using Vector = void (*)();

inline constexpr int kVectorCount = int{tm4c123::kVectorWords};

extern "C" {
void ResetISR();
void NmiSR();
void FaultISR();
void IntDefaultHandler();

// The application's operator-link interrupt handler (interrupt 21).
void UARTIntHandler();

extern const std::array<Vector, kVectorCount> g_pfnVectors;
}
