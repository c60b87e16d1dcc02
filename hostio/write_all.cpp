// Writing a buffer to a descriptor: see write_all.h for the rule on
// interrupted and refused writes.
#include "hostio/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace hostio {

namespace {

// Writes until all is written or a write takes nothing for a reason other
// than a signal; returns how much was written. A write that takes nothing
// without an error leaves errno 0.
size_t write_until_refused(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    errno = 0;
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t write_some(int fd, std::string_view bytes) { return write_until_refused(fd, bytes); }

bool write_all(int fd, std::string_view bytes) {
  for (;;) {
    bytes.remove_prefix(write_until_refused(fd, bytes));
    if (bytes.empty()) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Full: wait until the descriptor takes bytes again (or fails, which the
    // next write reports).
    pollfd room{fd, POLLOUT, 0};
    while (poll(&room, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace hostio
