// Reading a whole file into memory, as the host programs and the tests do
// with scripts, logs, inputs and images.
#pragma once

#include <optional>
#include <string>

namespace hostio {

// The bytes of the file at `path`; nullopt when it cannot be opened or read
// (errno says why). A read that a signal interrupts is tried again.
std::optional<std::string> read_file(const std::string& path);

}  // namespace hostio
