// The activity LED's flash, shared by the bridge application and the console.
#pragma once

// Lights the activity LED for 1 ms.
void flash_activity_led();
