// The interactive simulator's status line on standard error: a line of the
// terminal kept apart from the operator link's bytes.
#pragma once

#include <chrono>
#include <string>

namespace runner {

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

  // Shows `text` when it differs from what is shown and the last drawing is
  // a moment old; true when it drew.
  bool show(const std::string& text);
  // Draws it again: the operator link's bytes may have erased it.
  void redraw();

 private:
  void draw();
  void write_out(const std::string& bytes) const;

  Place place_;
  int fd_;
  int rows_ = 0, columns_ = 80;
  std::string text_, drawn_;
  std::chrono::steady_clock::time_point drawn_at_{};
};

}  // namespace runner
