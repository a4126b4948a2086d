#include "platform.hpp"

#include <cstdlib>

#include "error.hpp"

namespace platform {

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The demuxers of the audio files afconvert reads; pinning them keeps a file
// from choosing a playlist or script format that opens other files or URLs.
constexpr const char* kAudioFormats = "caf,amr,mov,mp3,wav,aiff,aac";

}  // namespace

media::Finished afconvert(const std::vector<std::string>& args, std::chrono::seconds limit) {
#ifdef TIDEWICK_TEST_SEAMS
  if (const char* fake = std::getenv("TIDEWICK_TEST_AFCONVERT"); fake != nullptr && *fake != '\0') {
    return media::command(fake, args, limit);
  }
#endif
  if (args.size() != 6 || args[0] != "-f" || args[1] != "m4af" || args[2] != "-d" || args[3] != "aac") {
    throw tidewick::Error("Helper failed");
  }
  const std::string& source = args[4];
  const std::string& output = args[5];
  return media::command(kFfmpeg,
                        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file",
                         "-format_whitelist", kAudioFormats, "-i", source, "-vn", "-c:a", "aac", "-f", "ipod", output},
                        limit);
}

}  // namespace platform
