// What the applications' phase flags mean: `ready`, which both the bridge
// (app/) and the console (console/tarnwick.cpp) keep, and the bridge's
// `pH_READY`. The firmware sets them as its interrupt handler's work goes
// on; the host side reads them from the image's globals by these names (the
// live runner's status line, the fuzzers' range checks, the tests).
// Enumerators, not variables: nothing here takes storage in an image.
#pragma once

namespace phase {

// `ready`.
enum Ready : int {
  kStartUp = 0,       // bring-up and the greeting: no key is answered yet
  kAnswerPrompt = 1,  // the next keystroke answers the prompt, "Calibrate? "
  kInput = 2,         // the bridge collects input (pH_READY says which); the
                      // console composes its screen
  kReply = 3,         // the reply, or the console's screen, goes out
  kLastReady = kReply,
};

// The bridge's `pH_READY`: what the input phase collects.
enum Input : int {
  kCommandLine = 0,
  kReading = 1,
  kLastInput = kReading,
};

}  // namespace phase
