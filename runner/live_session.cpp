// The live sessions' menu key, help and phase words.
#include "runner/live_session.h"

#include "app/phase.h"

namespace runner {

namespace {

// The byte a terminal sends for Ctrl and `letter`.
constexpr char kCtrl(char letter) { return static_cast<char>(letter & 0x1F); }

}  // namespace

MenuKeys::Result MenuKeys::take(const std::string& typed, std::string& rest) {
  Result result;
  rest.clear();
  for (size_t i = 0; i < typed.size(); ++i) {
    const char key = typed[i];
    if (after_menu_key_) {
      after_menu_key_ = false;
      if (key == kMenuKey) {
        result.to_board += key;
        continue;
      }
      switch (key) {
        case 'h':
        case 'H':
        case '?':
        case kCtrl('H'):
          result.command = Command::Help;
          break;
        case 'r':
        case 'R':
        case kCtrl('R'):
          result.command = Command::Reset;
          break;
        case 'q':
        case 'Q':
        case kCtrl('X'):
          result.command = Command::Quit;
          break;
        default:
          result.command = Command::Unknown;
      }
    } else if (key == kMenuKey) {
      after_menu_key_ = true;
      continue;
    } else if (key == kQuitKey && quit_key_) {
      result.command = Command::Quit;
    } else {
      result.to_board += key;
      continue;
    }
    rest = typed.substr(i + 1);
    return result;
  }
  return result;
}

Firmware firmware_of(const std::string& name) {
  if (name == "bridge_image") return Firmware::Bridge;
  if (name == "quellor") return Firmware::Converting;
  if (name == "tarnwick") return Firmware::Console;
  return Firmware::Unknown;
}

std::string help_text(Firmware firmware, bool quit_key) {
  std::string text =
      "\r\n--- runner keys: Ctrl-T h this help, Ctrl-T r reset the board, Ctrl-T q quit\r\n"
      "    (or Ctrl-T Ctrl-H, Ctrl-R, Ctrl-X); Ctrl-T Ctrl-T sends a Ctrl-T\r\n";
  if (quit_key) text += "    Ctrl-] quits too\r\n";
  const char* bridge_menu =
      "--- then a command line, a key and Enter; the firmware shows the sensor\r\n"
      "    circuit's command that the key selects (shown, not sent), then the key:\r\n"
      "    1 f  calibrate at pH 4     S R   take one reading\r\n"
      "    2 s  calibrate at pH 7     Q I   information\r\n"
      "    3 t  calibrate at pH 10    0 L0  the circuit's LED off\r\n"
      "    R X  reset                 L L1  the circuit's LED on\r\n"
      "    C c  read continuously     E e   leave continuous reading: the next\r\n"
      "                                     key starts a reading\r\n"
      "    any other key: error\r\n";
  switch (firmware) {
    case Firmware::Bridge:
      text += "--- Calibrate? asks; any key answers it: y\r\n";
      text += bridge_menu;
      text += "--- each answer ends by clearing the screen to \"ready: \"\r\n";
      break;
    case Firmware::Converting:
      text += "--- Calibrate? asks; any key answers it: y\r\n";
      text += bridge_menu;
      text +=
          "--- a reading: the request goes out on the sensor link, and the reply is\r\n"
          "    the line you type here (e.g. 7.02 and Enter); shown with four decimals\r\n"
          "    when 7.5 or more, then \"Current pH is: \" and the reply. From then on\r\n"
          "    every key, and every answer on the sensor link, starts another reading\r\n";
      break;
    case Firmware::Console:
      text +=
          "--- Calibrate? asks; any key answers it: n\r\n"
          "--- then every key clears the screen and shows \"hello\"\r\n";
      break;
    case Firmware::Unknown:
      break;
  }
  return text;
}

std::string phase(Firmware firmware, const FirmwareState& state) {
  // A key in the greeting's closing pause starts a command line (the
  // converting edition's handler runs inside that pause); the prompt comes
  // once the line is answered.
  if (firmware != Firmware::Console && !state.greeted && state.waiting &&
      state.ready == phase::kInput && state.count > 0 && state.ph_ready == phase::kCommandLine)
    return "command line started during the greeting: Enter ends it";
  if (!state.greeted) return "waiting for the greeting";
  if (!state.waiting) return "busy: answering";
  if (state.ready == phase::kAnswerPrompt) return "press any key";
  if (firmware == Firmware::Console) return "a key shows the screen again";
  if (state.ready != phase::kInput) return "busy: answering";
  if (state.ph_ready != phase::kCommandLine || state.setup != 0)
    return "reading: type the reply, e.g. 7.02 and Enter";
  return "command: a key and Enter";
}

}  // namespace runner
