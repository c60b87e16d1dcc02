// What phsim's live sessions (--interactive, on the host build or the ARM
// core) use beside the terminal: the runner's menu key on the operator's
// keys, the help it shows, and the phase of the firmware in words.
#pragma once

#include <string>

namespace runner {

inline constexpr char kQuitKey = 0x1D;  // Ctrl-]: the firmware never needs it
inline constexpr char kMenuKey = 0x14;  // Ctrl-T, then a letter

// The operator's keys, with the runner's own taken out: Ctrl-T then a letter
// is a runner command (h, r, q, or Ctrl-H, Ctrl-R, Ctrl-X as other monitors
// take them), Ctrl-T twice a literal Ctrl-T, and Ctrl-] (when `quit_key` is
// on) quits. A Ctrl-T at the end of one read waits for the next read's first
// key.
class MenuKeys {
 public:
  enum class Command { None, Help, Reset, Quit, Unknown };
  struct Result {
    std::string to_board;  // the keys that go on to the firmware
    Command command = Command::None;
  };

  explicit MenuKeys(bool quit_key) : quit_key_(quit_key) {}
  // Takes the keys up to and including the first runner command; `rest` gets
  // what follows it, for the next call once the command is carried out.
  Result take(const std::string& typed, std::string& rest);

 private:
  bool quit_key_;
  bool after_menu_key_ = false;
};

// What an unknown letter after Ctrl-T shows: the menu's keys (the help has
// their other forms).
inline constexpr char kMenuKeysShort[] =
    "\r\n--- Ctrl-T then: h help, r reset, q quit, Ctrl-T a Ctrl-T\r\n";

// The one image's kind of firmware, by its name.
enum class Firmware { Bridge, Converting, Console, Unknown };
Firmware firmware_of(const std::string& name);

// The menu's help: the runner's keys and what the firmware's answers mean,
// lines ended by CR LF for a raw terminal, none wider than a terminal of 80
// columns takes without wrapping.
std::string help_text(Firmware firmware, bool quit_key);

// What the firmware shows of its state.
struct FirmwareState {
  bool greeted = false;  // the prompt has been up since the reset
  bool waiting = false;  // it waits for input (no pause, nothing being sent)
  int ready = 0;         // the application's phase flags (app/phase.h); 0 where an
  int ph_ready = 0;      // image has none
  int setup = 0;
  int count = 0;  // bytes in the input line being collected
};
// The phase in words: what the firmware waits for.
std::string phase(Firmware firmware, const FirmwareState& state);

}  // namespace runner
