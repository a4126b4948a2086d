// An attachment staged for upload: what the media stages and the voice
// transcription reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/temporary.hpp"

namespace media {

// Size in bytes of a file (symbolic links followed); throws the system error.
std::uintmax_t size_of(const std::filesystem::path& path);

// One attachment ready for upload.
struct Attachment {
  std::filesystem::path path;  // the Messages library's file, or the converted one
  std::string filename;        // the name sent with the upload
  std::string mime;
  std::optional<tidewick::TemporaryFile> temporary;  // the converted file, owned
};

}  // namespace media
