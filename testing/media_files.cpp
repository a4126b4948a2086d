/*
 * Produces media fixtures: byte strings and files written directly, or short clips made by running
 * ffmpeg on generated test sources. Every file maker creates the target's folder first and throws
 * when writing or ffmpeg fails.
 */
#include "testing/media_files.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "testing/process.hpp"

namespace testkit {

namespace fs = std::filesystem;

namespace {

void ffmpeg(std::vector<std::string> args) {
  // These options go before the caller's, so ffmpeg never reads standard input, overwrites an
  // existing output and reports only errors, which become the exception text.
  args.insert(args.begin(), {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  const RunResult result = run_program("/usr/bin/ffmpeg", args);
  if (result.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

}  // namespace

std::string jpeg_bytes(std::size_t size) {
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  // Padding to at least 4 keeps the signature whole, and the second resize cuts it back, so
  // jpeg_bytes(2) returns just the first two signature bytes.
  bytes.resize(std::max<std::size_t>(size, 4), '\0');
  bytes.resize(size);
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

void make_voice_memo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "pcm_s16le", "-f", "caf", path});
}

void make_amr(const fs::path& path) {
  // Debian's ffmpeg decodes AMR but has no encoder: 12.2 kbit/s frames
  // (header 0x3C and 31 bytes each), silent, written by hand.
  std::string bytes = "#!AMR\n";
  // 25 frames of 32 bytes after the 6-byte header make an 806-byte file.
  for (int frame = 0; frame < 25; ++frame) bytes += '\x3C' + std::string(31, '\0');
  write_bytes(path, bytes);
}

void make_quicktime(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.5:size=320x240:rate=10", "-f", "lavfi", "-i", "sine=duration=0.5",
          "-c:v", "mpeg4", "-c:a", "aac", "-shortest", "-f", "mov", path});
}

void make_mp4(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.5:size=320x240:rate=10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          "-f", "mp4", path});
  const std::size_t made = fs::file_size(path);
  // A size of 0 (the default), or one the encoder already reached, leaves the file as made.
  if (size <= made) return;
  const std::size_t box = size - made;
  if (box < 8) throw std::invalid_argument("padding needs at least 8 bytes");
  std::string padding(box, '\0');
  // The box length goes big-endian into the first four bytes, then the type. For example, made
  // 1000 and size 1100 give box 100: 00 00 00 64, then "free", then 92 zeros.
  padding[0] = static_cast<char>(box >> 24);
  padding[1] = static_cast<char>(box >> 16);
  padding[2] = static_cast<char>(box >> 8);
  padding[3] = static_cast<char>(box);
  padding.replace(4, 4, "free");
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << padding;
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testkit
