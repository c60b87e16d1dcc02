// Writes a whole buffer to a descriptor, or throws: what the runner's
// channels to QEMU and its terminal share.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>

namespace phqemu {

inline void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("QEMU closed a channel");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace phqemu
