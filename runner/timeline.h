// --timeline: a session drawn over board time as an SVG picture, one lane a
// row from left (board time 0) to right (the session's end), with a scale
// of seconds below:
//
//   operator rx, operator tx, sensor rx, sensor tx
//              each text run (runner/session_record.h) a box from its first
//              start bit to its last stop bit, labelled with its bytes in a
//              script's TEXT notation as far as the room before the lane's
//              next run allows (the whole in its tooltip);
//   LED        each flash;
//   pauses     each firmware delay, labelled with its length where it fits;
//              one in a handler that interrupted another drawn inside it;
//   one lane a handler: each of its entries a tick.
//
// Every element carries a class (lane, run, flash, pause, entry, tick) and a
// <title>, so that the picture can be checked by its structure. Plain SVG
// 1.1, no script and no external file; the same session gives the same bytes.
#pragma once

#include <string>

#include "runner/session_record.h"

namespace runner {

std::string timeline_svg(const SessionRecord& record, const std::string& title);

}  // namespace runner
