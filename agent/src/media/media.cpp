#include "agent/src/media/media.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "agent/src/child.hpp"
#include "agent/src/config.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/platform.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tidewick::Error;
using tidewick::TemporaryFile;

// ---- staging ----

namespace {

constexpr messages::FixedSql kAttachmentQuery =
    "SELECT a.filename,a.mime_type,a.transfer_name,a.is_sticker FROM message m JOIN message_attachment_join j "
    "ON j.message_id=m.ROWID JOIN attachment a ON a.ROWID=j.attachment_id WHERE m.guid=? LIMIT 5";

struct Row {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> transfer_name;
  std::int64_t is_sticker = 0;
};

std::vector<Row> attachment_rows(messages::Messages& reader, const std::string& guid) {
  sqlite::Use query(reader.statement(kAttachmentQuery));
  query->bind(1, guid);
  std::vector<Row> rows;
  while (query->step()) {
    rows.push_back({query->read_optional_text(0), query->read_optional_text(1), query->read_optional_text(2),
                    query->read_int64(3)});
  }
  return rows;
}

// Messages stores paths in the user's library as "~/..." or "/Library/Messages/...".
fs::path resolve(const std::string& stored, const fs::path& home) {
  if (stored.starts_with("~/")) return home / stored.substr(2);
  if (stored.size() > 17 && stored.starts_with("/Library/Messages/")) return home / stored.substr(1);
  return stored;
}

struct TypeName {
  std::string_view name;
  std::string_view staged;
};

constexpr TypeName kStoredTypes[] = {
    {"image/jpeg", "image/jpeg"}, {"image/png", "image/png"},     {"image/gif", "image/gif"},
    {"image/webp", "image/webp"}, {"image/heic", "image/heic"},   {"image/heif", "image/heic"},
    {"video/mp4", "video/mp4"},   {"video/x-m4v", "video/mp4"},   {"video/quicktime", "video/quicktime"},
    {"audio/mp4", "audio/mp4"},   {"audio/aac", "audio/mp4"},     {"audio/mpeg", "audio/mpeg"},
    {"audio/wav", "audio/wav"},   {"audio/x-caf", "audio/x-caf"},
};

constexpr TypeName kExtensions[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},     {"png", "image/png"},   {"gif", "image/gif"},
    {"webp", "image/webp"}, {"heic", "image/heic"},     {"heif", "image/heic"}, {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"m4a", "audio/mp4"},   {"aac", "audio/mp4"},
    {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},       {"caf", "audio/x-caf"}, {"amr", "audio/x-caf"},
};

std::optional<std::string> lookup(const auto& table, std::string_view name) {
  for (const TypeName& entry : table) {
    if (entry.name == name) return std::string(entry.staged);
  }
  return std::nullopt;
}

// By the stored MIME type (parameters dropped, case kept), else by the file
// name's extension in lower case.
std::optional<std::string> staged_type(const std::optional<std::string>& mime_type, const std::string& filename) {
  std::string_view stored = mime_type ? std::string_view(*mime_type) : std::string_view();
  stored = unicode::trim(stored.substr(0, stored.find(';')));
  if (auto staged = lookup(kStoredTypes, stored)) return staged;
  const auto dot = filename.rfind('.');
  const std::string extension = unicode::lower(dot == std::string::npos ? filename : filename.substr(dot + 1));
  return lookup(kExtensions, extension);
}

// Converters get absolute paths, so no file name can read as an option or a protocol.
std::string converter_path(const fs::path& path, const char* invalid) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) throw tidewick::system_error(error.value());
  if (!tidewick::valid_utf8(absolute.native())) throw Error(invalid);
  return absolute.native();
}

TemporaryFile convert_audio(const fs::path& source) {
  TemporaryFile output = TemporaryFile::create(".tmp", ".m4a");
  output.close();
  const std::string input = converter_path(source, "Invalid attachment path");
  const std::string result = converter_path(output.path(), "Invalid conversion path");
  platform::afconvert({"-f", "m4af", "-d", "aac", input, result}, 20s);
  return output;
}

TemporaryFile convert_video(const fs::path& source) {
  const char* program = std::getenv("TIDEWICK_FFMPEG");
  if (program == nullptr || !tidewick::valid_utf8(program)) throw Error("Video conversion is unavailable");
  TemporaryFile output = TemporaryFile::create(".tmp", ".mp4");
  output.close();
  const std::string input = converter_path(source, "Invalid attachment path");
  const std::string result = converter_path(output.path(), "Invalid conversion path");
  // The input format is pinned to QuickTime/MPEG-4: left to probing, a file
  // could pass for a playlist or script that makes ffmpeg read other files.
  child::command(program, {"-y",
                           "-f",
                           "mov",
                           "-i",
                           input,
                           "-c:v",
                           "libx264",
                           "-pix_fmt",
                           "yuv420p",
                           "-vf",
                           "scale='min(1280,iw)':-2",
                           "-crf",
                           "28",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "96k",
                           "-movflags",
                           "+faststart",
                           result},
                 90s);
  return output;
}

// The final name of the path as text; empty for "/", "." and "..".
std::string last_name(const fs::path& path) {
  std::string name;
  for (const fs::path& element : path.relative_path()) {
    const std::string& text = element.native();
    if (!text.empty() && text != ".") name = text;
  }
  return name == ".." ? std::string() : unicode::lossy_utf8(name);
}

Attachment stage(const Row& row) {
  if (!row.filename) throw Error("Attachment path unavailable");
  const fs::path home = config::home();
  const fs::path source = resolve(*row.filename, home);
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) throw Error("Attachment unavailable", tidewick::SystemError{errno});
  const auto source_size = static_cast<std::uintmax_t>(info.st_size);
  if (source_size < kSmallestSource || source_size > kLargestSource) throw Error("Attachment exceeds source limit");
  std::optional<std::string> mime = staged_type(row.mime_type, *row.filename);
  if (!mime) throw Error("Unsupported Messages attachment type");

  std::optional<TemporaryFile> converted;
  if (*mime == "audio/x-caf") {
    converted = convert_audio(source);
    mime = "audio/mp4";
  } else if (*mime == "video/quicktime" || (mime->starts_with("video/") && source_size > kLargestStaged)) {
    converted = convert_video(source);
    mime = "video/mp4";
  }
  const fs::path staged = converted ? converted->path() : source;
  if (size_of(staged) > kLargestStaged) throw Error("Attachment exceeds CRM limit");

  std::string filename;
  if (converted) {
    filename = converted->path().filename().native();
  } else if (row.transfer_name) {
    filename = *row.transfer_name;
  } else {
    filename = last_name(source);
  }
  return Attachment{staged, std::move(filename), std::move(*mime), std::move(converted)};
}

}  // namespace

std::vector<Attachment> attachments(messages::Messages& reader, const std::string& guid) {
  const std::vector<Row> rows = attachment_rows(reader, guid);
  std::vector<Attachment> staged;
  for (const Row& row : rows) {
    if (row.is_sticker == 1) continue;
    staged.push_back(stage(row));
  }
  return staged;
}

}  // namespace media
