// Writing a buffer to a descriptor, the one way the host programs do it: a
// write that a signal interrupts (EINTR) is tried again. A descriptor that
// is full (EAGAIN, only on a non-blocking one) ends write_some, which never
// blocks, with what it took so far; write_all waits for room and goes on.
#pragma once

#include <cstddef>
#include <string_view>

namespace hostio {

// Writes as much of `bytes` as `fd` takes now; returns how many it took. It
// stops short when the descriptor is full, closed or fails (errno says which):
// a terminal's output or a pseudo-terminal nobody reads.
size_t write_some(int fd, std::string_view bytes);

// Writes all of `bytes`, waiting for room on a full non-blocking descriptor;
// false when the descriptor fails or takes nothing (errno says why).
bool write_all(int fd, std::string_view bytes);

}  // namespace hostio
