// The live sessions' status line on standard error: a line of the terminal
// kept apart from the operator link's bytes, fitted to the terminal's width
// (followed through resizes) and drawn only when what it shows changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// A status line's parts, shown in this order: image | phase | led | link's
// traffic | help, quit. Where they do not fit, what goes first is what a user
// needs least while watching: the help hint, then the image (its short form
// stays in its place, when it has one), then the phase's closing example
// (from ", e.g. "), then the LED; then the traffic's oldest bytes, ".."
// marking the cut, then the image's short form, and the traffic itself once
// a tail keeps none; then the end of the phase. The quit key stays while it
// fits.
struct StatusText {
  struct Tail {
    std::string label;               // the direction ("to", "from")
    std::vector<std::string> bytes;  // each byte (or run of them) as shown
  };
  std::string image, phase, led;
  // What stays of the image where it does not fit whole, or nothing: what
  // runs it ("quellor (ARM core)" for "quellor (flashed bytes, ARM core)").
  std::string image_short;
  std::string link;  // whose traffic the tails show ("sensor"); tails without bytes are left out
  std::vector<Tail> tails;
  std::string help, quit;  // the runner's keys: the help hint and how to quit
};
// The parts joined by " | " within `width` columns (ASCII text).
std::string fit(const StatusText& text, size_t width);
// The last kTrafficShown of a link's bytes as a tail shows them: in a
// script's TEXT notation (runner/script.h), a run of NULs counted ("\\0{17}").
inline constexpr size_t kTrafficShown = 24;
std::vector<std::string> shown_bytes(std::string_view bytes);
// The runner's keys of a live session: typed on this terminal, or with
// `pty` on the pseudo-terminal (where Ctrl-] goes to the firmware), with
// Ctrl-C quitting here.
void live_keys(StatusText& text, bool pty);

class StatusLine {
 public:
  enum class Place {
    None,       // not shown
    BottomRow,  // the terminal's last row, outside the scrolling region that
                // the operator link's bytes use
    InPlace,    // one line rewritten in place (the operator link is elsewhere)
  };
  // `fd` must be a terminal unless `place` is None.
  StatusLine(Place place, int fd);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Shows `text` fitted to the width when that differs from what is shown
  // (or the terminal was resized) and the last drawing is a moment old.
  void show(const StatusText& text);
  // Whether it is on the screen: a terminal without a size has none.
  bool shown() const { return place_ != Place::None; }
  // Has the next show draw it again, as it is then: the operator link's
  // bytes may have erased it.
  void redraw();
  // The operator link's bytes as they went to the same terminal: the line is
  // not drawn while they stop inside a control sequence (its own would cut
  // that sequence in two), and is drawn again after one, which may have
  // erased its row.
  void passed(const char* bytes, size_t size);

 private:
  void take_size();
  void draw();
  void write_out(const std::string& bytes) const;

  Place place_;
  int fd_;
  int rows_ = 0, columns_ = 80;
  StatusText text_;
  enum class Escape { None, Started, Csi } escape_ = Escape::None;  // in the operator's bytes
  std::string drawn_;
  std::chrono::steady_clock::time_point drawn_at_{};
};

// Where a live session's status line goes: nowhere when quiet or without a
// terminal on standard error, in place when the operator link is a
// pseudo-terminal, else on the terminal's last row.
StatusLine::Place live_status_place(bool quiet, bool pty);
// Without a status line, a session on this process's own terminal names its
// keys in a banner on the last row: "PROGRAM: WHAT; Ctrl-T h help, Ctrl-] quits".
void live_banner(const StatusLine& status, bool pty, const std::string& program,
                 const std::string& what);

}  // namespace runner
