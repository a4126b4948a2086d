#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tidewick {

void write_stderr_line(std::string_view line) noexcept {
  try {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
      const ssize_t written = ::write(STDERR_FILENO, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  } catch (...) {
    // Out of memory while logging: drop the line rather than fail the caller.
  }
}

}  // namespace tidewick
