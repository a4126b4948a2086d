// Small real media files for the attachment tests, made with ffmpeg, and
// byte strings that begin like a given type.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testkit {

// `size` bytes that begin like a JPEG image (FF D8 FF E0); the rest zeros.
std::string jpeg_bytes(std::size_t size);

// Writes `bytes` to `path`, making its folder.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// Half a second of tone in Core Audio Format, as Messages keeps voice memos.
void make_voice_memo(const std::filesystem::path& path);
// AMR-NB audio ("#!AMR" and frames).
void make_amr(const std::filesystem::path& path);
// A short QuickTime movie with picture and sound.
void make_quicktime(const std::filesystem::path& path);
// A short MPEG-4 video, padded with a "free" box (which players skip) to
// exactly `size` bytes when `size` is larger than the video.
void make_mp4(const std::filesystem::path& path, std::size_t size = 0);

}  // namespace testkit
