// Plain sending on a link, shared by the bridge application and the console.
#pragma once

#include <cstdint>

// Puts one byte on the link, waiting while its transmit FIFO is full, so no
// byte is lost.
void uart_put(uint32_t ui32Base, unsigned char byte);

// Puts ui32Count bytes on the operator link as they stand, NUL bytes
// included; no LED, no pause.
void UARTSend(const unsigned char* pui8Buffer, uint32_t ui32Count);
