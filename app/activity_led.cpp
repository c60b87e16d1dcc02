// The activity LED's flash, shared by the bridge application and the console.
#include "app/activity_led.h"

#include "board/board.h"

void flash_activity_led() {
  GPIOPinWrite(board::kPortF, board::kActivityLed, board::kLedOn);
  SysCtlDelay(SysCtlClockGet() / 3000);  // 1 ms
  GPIOPinWrite(board::kPortF, board::kActivityLed, board::kLedOff);
}
