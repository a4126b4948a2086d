// Pieces shared by the transcription module's source files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/transport.hpp"
#include "common/file.hpp"
#include "common/json.hpp"

namespace transcription {

// Messages of one kind of download.
struct DownloadErrors {
  const char* unavailable;  // status outside 200..=299
  const char* too_large;    // more bytes than the limit
};

// One HTTPS client for a whole run of downloads: https only, redirects
// followed (at most 10), 300 s per request, the built-in roots.
class Downloader {
 public:
  Downloader();

  // Streams the body of `url` into `fd`, at most `limit` bytes, then syncs
  // it; returns the byte count.
  std::uint64_t fetch(const std::string& url, int fd, std::uint64_t limit, const DownloadErrors& errors);
  // The body of `url`, at most `limit` bytes.
  std::string fetch_text(const std::string& url, std::uint64_t limit, const DownloadErrors& errors);

 private:
  std::uint64_t perform(const std::string& url, transport::Body& body, const DownloadErrors& errors);

  transport::Handle handle_;
};

// Opens `path` for writing, never through a symbolic link.
tidewick::Descriptor open_output(const std::filesystem::path& path, int flags, mode_t mode);

// Creates the parent of `destination` with its missing ancestors; `missing`
// is the message when it has none.
void make_parent(const std::filesystem::path& destination, const char* missing);

// `url` as libcurl normalises it, when it lies under one of the two pinned
// model sources and no segment, once decoded, climbs out of it; else none.
// A URL that does not parse throws the parser's error.
std::optional<std::string> pinned_model_url(std::string_view url);

// Unpacks the component archive `package` into `ready`: only plain files of
// the helper app, at most `limit` bytes in all, each under a safe path.
void unpack(const std::filesystem::path& package, const std::filesystem::path& ready, std::uint64_t limit);

// The packaging actions of the `transcription` command; `args` begin with the action word.
tidewick::Json prepare(const std::vector<std::string>& args);
tidewick::Json bind_runtime(const std::vector<std::string>& args);

}  // namespace transcription
