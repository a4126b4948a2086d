// Plain POSIX file helpers whose errors keep the system error number.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tidewick {

// The whole file; throws system_error of the failed step.
std::string read_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying short writes and interrupts.
void write_all(int fd, std::string_view bytes);

}  // namespace tidewick
