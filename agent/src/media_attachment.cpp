/*
 * Gives a file's size in bytes through stat, following symbolic links and throwing errno as a
 * system error when stat fails.
 */
#include "agent/src/media_attachment.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/error.hpp"

namespace media {

std::uintmax_t size_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw tidewick::system_error(errno);
  return static_cast<std::uintmax_t>(info.st_size);
}

}  // namespace media
