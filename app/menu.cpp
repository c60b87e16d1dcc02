// The command menu: the line's key selects a sensor command, which is copied
// into pH_out and shown to the operator; any other key draws the error text.
#include <cstring>

#include "app/bridge.h"
#include "app/uart_send.h"
#include "board/board.h"

namespace {

struct MenuEntry {
  unsigned char key;
  const unsigned char* text;
};

constexpr MenuEntry kMenu[] = {
    {'1', set_4},    {'2', set_7},    {'3', set_10}, {'R', reset},   {'C', read_cont},
    {'E', cont_esc}, {'S', read_one}, {'Q', info},   {'0', led_off}, {'L', led_on},
};

void show_20(const unsigned char* text) {
  z = 0;
  while (z < kLineSize) {
    uart_put(board::kOperatorLink, text[z]);
    z = z + 1;
  }
}

}  // namespace

void cal_choose() {
  const unsigned char key = test[a];
  for (const MenuEntry& entry : kMenu) {
    if (entry.key != key) continue;
    std::strcpy(reinterpret_cast<char*>(pH_out), reinterpret_cast<const char*>(entry.text));
    show_20(pH_out);
    b = 0;
    if (key == 'E') pH_READY = phase::kReading;
    return;
  }
  show_20(error);
  b = 0;
}
