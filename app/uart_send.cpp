// Plain sending on a link, shared by the bridge application and the console.
#include "app/uart_send.h"

#include "board/board.h"

void uart_put(uint32_t ui32Base, unsigned char byte) {
  while (!rom_uart_put_nowait(ui32Base, byte)) {
  }
}

void UARTSend(const unsigned char* pui8Buffer, uint32_t ui32Count) {
  while (ui32Count != 0) {
    uart_put(board::kOperatorLink, *pui8Buffer++);
    --ui32Count;
  }
}
