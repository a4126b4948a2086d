// Staging the attachments of a message: the query, paths, sizes, types and
// conversions, on a Messages database built from the real schema.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/media/media.hpp"
#include "agent/src/messages/messages.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/sqlite.hpp"
#include "testing/checks.hpp"
#include "testing/fake_converter.hpp"
#include "testing/media_files.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::Value;

using testkit::message_of;

namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;

struct Row {
  Value filename;
  Value mime_type = nullptr;
  Value transfer_name = nullptr;
  Value is_sticker = 0;
};

bool starts_with_ftyp(const fs::path& path) {
  const std::string bytes = tidewick::read_file(path);
  return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
}

// Each test gets its own temporary root with home and tmp directories, HOME and TMPDIR pointed at
// them, both converter variables cleared, and a fresh Messages database holding one direct chat.
// Members are initialised in declaration order, so root_ comes before the paths built from it, and
// the directories exist before the environment points at them.
class Staging : public ::testing::Test {
 protected:
  // A file of `size` bytes under the home directory (sparse past the JPEG start).
  fs::path library_file(const std::string& relative, std::uintmax_t size) {
    const fs::path path = home_ / relative;
    // Writes at most four JPEG bytes, then resize_file pads the file with zero bytes up to `size`;
    // for size 64 that is 4 JPEG bytes and 60 zeros.
    testkit::write_bytes(path, testkit::jpeg_bytes(std::min<std::uintmax_t>(size, 4)));
    fs::resize_file(path, size);
    return path;
  }

  // A message holding these attachment rows, in this order; returns its GUID.
  std::string message(const std::vector<Row>& rows) {
    // serial_ is incremented first, so GUIDs run GUID-1, GUID-2, … and are unique within one test.
    const std::string guid = "GUID-" + std::to_string(++serial_);
    const std::int64_t id = db_.message(chat_, {{"guid", guid}});
    // Rows go into the database in vector order, and the tests read the staged list in that same
    // order.
    for (const Row& row : rows) {
      db_.attachment(
          id, row.filename,
          {{"mime_type", row.mime_type}, {"transfer_name", row.transfer_name}, {"is_sticker", row.is_sticker}});
    }
    return guid;
  }

  std::vector<media::Attachment> stage(const std::string& guid) {
    // The database file is opened anew on each call, so every message added before the call can be
    // looked up by its GUID.
    auto reader = messages::Messages::open_file(db_.path());
    return media::attachments(reader, guid);
  }

  // The agent's files left in the temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename();
      // Only names beginning ".tmp" or "Tidewick-" are counted, so unrelated files in tmp_ do not
      // make the tests fail.
      if (name.starts_with(".tmp") || name.starts_with("Tidewick-")) names.push_back(name);
    }
    return names;
  }

  testkit::TempDir root_;
  fs::path home_ = root_.path() / "home";
  fs::path tmp_ = root_.path() / "tmp";
  // made_ is never read; it forces both directories to be created during member initialisation,
  // before the ScopedEnv members below point at them.
  bool made_ = fs::create_directories(home_) && fs::create_directories(tmp_);
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.string()};
  // nullopt leaves the variable unset for the test, so video staging starts with no converter
  // configured.
  ScopedEnv ffmpeg_env_{"TIDEWICK_FFMPEG", std::nullopt};
  ScopedEnv afconvert_env_{"TIDEWICK_TEST_AFCONVERT", std::nullopt};
  testkit::MessagesDb db_;
  testkit::Chat chat_ = db_.direct_chat("+15550001111");
  int serial_ = 0;
};

}  // namespace

// The stored type is split at ';' and trimmed, so " image/png ;x" becomes image/png. Known aliases
// are mapped: heif to heic, x-m4v to mp4, and aac to audio/mp4. Matching on the stored type is
// case-sensitive, so IMAGE/JPEG is not recognised. An unrecognised, empty or octet-stream type
// falls back to the file extension, which matches in any case, as photo.HEIC shows.
TEST_F(Staging, TypesByStoredMimeTypeThenByExtension) {
  struct Case {
    Value mime_type;
    std::string name;
    std::string expected;  // staged type, or the error
  };
  const std::vector<Case> cases = {
      {"image/jpeg", "a.bin", "image/jpeg"},
      {"image/jpeg; charset=binary", "a.bin", "image/jpeg"},
      {" image/png ;x", "a.bin", "image/png"},
      {"image/heif", "a.bin", "image/heic"},
      {"video/x-m4v", "a.bin", "video/mp4"},
      {"audio/aac", "a.bin", "audio/mp4"},
      {"audio/wav", "a.bin", "audio/wav"},
      {"IMAGE/JPEG", "a.png", "image/png"},  // case matters: falls back to the extension
      {"IMAGE/JPEG", "a.bin", "Unsupported Messages attachment type"},
      {nullptr, "photo.HEIC", "image/heic"},
      {nullptr, "photo.JPEG", "image/jpeg"},
      {"application/octet-stream", "clip.m4v", "video/mp4"},
      {"", "song.mp3", "audio/mpeg"},
      {nullptr, "noextension", "Unsupported Messages attachment type"},
      {"text/plain", "notes.txt", "Unsupported Messages attachment type"},
      {nullptr, "dir.jpg/file", "Unsupported Messages attachment type"},
  };
  // One expected column serves both outcomes: the staged type on success, or the error text
  // compared in the catch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // serial_ is read before message() increments it, so the cases land in files/0, files/1, … and
    // repeated names such as a.bin never collide.
    const fs::path path = library_file("files/" + std::to_string(serial_) + "/" + c.name, 64);
    const std::string guid = message({{path.string(), c.mime_type}});
    try {
      const auto staged = stage(guid);
      ASSERT_EQ(staged.size(), 1u);
      EXPECT_EQ(staged[0].mime, c.expected);
      EXPECT_EQ(staged[0].path, path);  // uploaded as it is
      EXPECT_FALSE(staged[0].temporary);
    } catch (const tidewick::Error& error) {
      EXPECT_EQ(error.message(), c.expected);
    }
  }
}

TEST_F(Staging, LibraryPathsAndFileNames) {
  // A space in the name must survive the mapping from the stored path to the file on disk.
  const fs::path in_library = library_file("Library/Messages/Attachments/ab/photo one.jpg", 64);
  const fs::path elsewhere = root_.path() / "elsewhere" / "picture.jpg";
  testkit::write_bytes(elsewhere, testkit::jpeg_bytes(64));
  // The relative path is taken against the current working directory, and staging keeps it
  // relative instead of resolving it.
  const fs::path relative = fs::relative(elsewhere);
  struct Case {
    std::string stored;
    Value transfer_name;
    fs::path path;
    std::string filename;
  };
  // A stored "~/" is expanded with HOME. A stored path starting /Library/Messages/Attachments is
  // also found under home. A transfer name, even an empty one, replaces the file's own name; a
  // NULL transfer name falls back to it.
  const std::vector<Case> cases = {
      {"~/Library/Messages/Attachments/ab/photo one.jpg", nullptr, in_library, "photo one.jpg"},
      {"/Library/Messages/Attachments/ab/photo one.jpg", nullptr, in_library, "photo one.jpg"},
      {elsewhere.string(), nullptr, elsewhere, "picture.jpg"},
      {relative.string(), nullptr, relative, "picture.jpg"},
      {elsewhere.string(), "Sent as.jpeg", elsewhere, "Sent as.jpeg"},
      {elsewhere.string(), "", elsewhere, ""},  // an empty transfer name is used as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto staged = stage(message({{c.stored, "image/jpeg", c.transfer_name}}));
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].path, c.path);
    EXPECT_EQ(staged[0].filename, c.filename);
  }
}

// Traced bounds: 31 bytes is under the 32-byte minimum. Sizes from 32 bytes through 5 MiB stage.
// From 5 MiB+1 through 24 MiB the source check passes, but a JPEG is never converted, so the
// upload limit fails. Above 24 MiB the source check fails first.
TEST_F(Staging, SizeLimitsAtAndAroundEachBound) {
  struct Case {
    std::uintmax_t size;
    std::string expected;  // "staged" or the error
  };
  const std::vector<Case> cases = {
      {31, "Attachment exceeds source limit"},
      {32, "staged"},
      {5 * kMiB, "staged"},
      {5 * kMiB + 1, "Attachment exceeds CRM limit"},  // not converted, so too big to upload
      {24 * kMiB, "Attachment exceeds CRM limit"},
      {24 * kMiB + 1, "Attachment exceeds source limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path path = library_file("sizes/" + std::to_string(c.size) + ".jpg", c.size);
    const std::string guid = message({{path.string()}});
    // When a case should stage, the call must raise nothing and return exactly one attachment;
    // otherwise its error text is compared.
    EXPECT_EQ(message_of([&] { EXPECT_EQ(stage(guid).size(), 1u); }),
              c.expected == "staged" ? "(no error)" : c.expected);
  }
}

TEST_F(Staging, StickersQueryRowsAndOrder) {
  const fs::path a = library_file("a.jpg", 64);
  const fs::path b = library_file("b.png", 64);
  // The sticker's file does not exist, yet nothing is raised, so stickers are filtered out before
  // their path is resolved or opened.
  EXPECT_TRUE(stage(message({{"missing.jpg", "image/jpeg", nullptr, 1}})).empty()) << "a sticker is skipped unread";
  EXPECT_TRUE(stage("NO-SUCH-GUID").empty());

  // Stickers are skipped, any other value is not a sticker, order is kept.
  const auto staged = stage(message(
      {{a.string(), nullptr, nullptr, 2}, {"gone.jpg", nullptr, nullptr, 1}, {b.string(), nullptr, nullptr, 0}}));
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].path, a);
  EXPECT_EQ(staged[1].path, b);

  // Only five rows are read: a broken sixth is never looked at.
  std::vector<Row> six(5, Row{a.string()});
  six.push_back(Row{nullptr});
  EXPECT_EQ(stage(message(six)).size(), 5u);

  EXPECT_EQ(message_of([&] { stage(message({{nullptr, "image/jpeg"}})); }), "Attachment path unavailable");
  try {
    // A NULL sticker flag reaches the caller as an sqlite::ConversionError carried inside the
    // tidewick::Error.
    stage(message({{a.string(), nullptr, nullptr, nullptr}}));
    ADD_FAILURE() << "a NULL sticker flag was accepted";
  } catch (const tidewick::Error& error) {
    EXPECT_TRUE(error.has<sqlite::ConversionError>()) << error.message();
  }
  try {
    // A missing file keeps the ENOENT from the file system as a SystemError beneath the generic
    // message.
    stage(message({{(home_ / "absent.jpg").string()}}));
    ADD_FAILURE() << "a missing file was staged";
  } catch (const tidewick::Error& error) {
    EXPECT_EQ(error.message(), "Attachment unavailable");
    ASSERT_TRUE(error.has<tidewick::SystemError>());
    EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
  }
}

TEST_F(Staging, WhichVideosAreReencoded) {
  // The fake writes 1000 bytes. Ordinary MP4 and M4V files are re-encoded only above 5 MiB;
  // exactly 5 MiB passes as it is. QuickTime files are converted at any size. Either way the
  // staged type is video/mp4.
  testkit::FakeConverter ffmpeg({.write_bytes = 1000});
  ScopedEnv program("TIDEWICK_FFMPEG", ffmpeg.path().string());
  struct Case {
    std::string name;
    std::uintmax_t size;
    bool converted;
  };
  const std::vector<Case> cases = {
      {"small.mp4", 4 * kMiB, false}, {"limit.mp4", 5 * kMiB, false}, {"large.mp4", 5 * kMiB + 1, true},
      {"large.m4v", 6 * kMiB, true},  {"small.mov", 64, true},  // QuickTime always
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = library_file("video/" + c.name, c.size);
    auto staged = stage(message({{source.string(), nullptr, "holiday.mov"}}));
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].mime, "video/mp4");
    ASSERT_EQ(staged[0].temporary.has_value(), c.converted);
    if (!c.converted) {
      EXPECT_EQ(staged[0].path, source);
      // An unconverted file keeps the transfer name; a converted one is named after its output
      // file.
      EXPECT_EQ(staged[0].filename, "holiday.mov");
      continue;
    }
    const fs::path output = staged[0].temporary->path();
    EXPECT_EQ(staged[0].path, output);
    EXPECT_EQ(output.parent_path(), tmp_);
    EXPECT_EQ(staged[0].filename, output.filename().string());
    // The name is ".tmp", six more characters, then ".mp4": 14 characters in all.
    EXPECT_EQ(output.filename().string().size(), 4u + 6u + 4u);
    EXPECT_TRUE(output.filename().string().starts_with(".tmp") && output.extension() == ".mp4");
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    // The output is readable and writable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 1000);

    const auto recorded = ffmpeg.calls();
    // The fake's call log builds up across cases, one entry per converted case, so its length
    // tracks `calls`.
    ASSERT_EQ(recorded.size(), ++calls);
    const std::vector<std::string> expected = {
        "-y",      "-f",        "mov",        source.string(), "-c:v",
        "libx264", "-pix_fmt",  "yuv420p",    "-vf",           "scale='min(1280,iw)':-2",
        "-crf",    "28",        "-c:a",       "aac",           "-b:a",
        "96k",     "-movflags", "+faststart", output.string()};
    // The recorded arguments hold "-i" at index 3, before the source; removing it leaves the 19
    // expected arguments, in order.
    std::vector<std::string> without_input = recorded.back();
    ASSERT_EQ(without_input.size(), 20u);
    EXPECT_EQ(without_input[3], "-i");
    without_input.erase(without_input.begin() + 3);
    EXPECT_EQ(without_input, expected);

    // Dropping the staged record must delete its converted file.
    staged.clear();
    EXPECT_FALSE(fs::exists(output)) << "the converted file outlived its record";
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Staging, ConvertersGetAbsolutePaths) {
  testkit::FakeConverter ffmpeg({.write_bytes = 100});
  ScopedEnv program("TIDEWICK_FFMPEG", ffmpeg.path().string());
  const fs::path source = library_file("clip.mov", 64);
  const fs::path relative = fs::relative(source);
  ASSERT_TRUE(relative.is_relative());
  ASSERT_EQ(stage(message({{relative.string()}})).size(), 1u);
  ASSERT_EQ(ffmpeg.calls().size(), 1u);
  // Index 4 is the input, after "-y", "-f", "mov" and "-i". It arrives absolute although the
  // stored path was relative.
  const fs::path given = ffmpeg.calls()[0][4];
  EXPECT_TRUE(given.is_absolute());
  EXPECT_TRUE(fs::equivalent(given, source));

  // A temporary directory given relatively still yields absolute output paths.
  testkit::FakeConverter afconvert({.write_bytes = 100});
  ScopedEnv fake("TIDEWICK_TEST_AFCONVERT", afconvert.path().string());
  // Even with a relative TMPDIR, the converter's last argument is an absolute output path.
  ScopedEnv tmpdir("TMPDIR", fs::relative(tmp_).string());
  const fs::path memo = library_file("memo.caf", 64);
  const auto staged = stage(message({{memo.string()}}));
  ASSERT_EQ(staged.size(), 1u);
  ASSERT_EQ(afconvert.calls().size(), 1u);
  const auto args = afconvert.calls()[0];
  EXPECT_EQ(args, (std::vector<std::string>{"-f", "m4af", "-d", "aac", memo.string(), staged[0].path.string()}));
  EXPECT_TRUE(staged[0].path.is_absolute());
}

TEST_F(Staging, VideoWithoutConverterFailsBeforeAnyFileIsMade) {
  const fs::path source = library_file("clip.mov", 64);
  const std::string guid = message({{source.string()}});
  // With no converter variable set, a QuickTime file fails before any temporary file is created. A
  // value that is not valid text fails the same way.
  EXPECT_EQ(message_of([&] { stage(guid); }), "Video conversion is unavailable");
  {
    ScopedEnv invalid("TIDEWICK_FFMPEG", "/usr/bin/ff\xFFmpeg");
    EXPECT_EQ(message_of([&] { stage(guid); }), "Video conversion is unavailable");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Staging, ConverterFailuresDropTheOutputAndEverythingStaged) {
  const fs::path photo = library_file("photo.jpg", 64);
  const fs::path memo = library_file("memo.caf", 64);
  const fs::path video = library_file("clip.mov", 64);
  {
    // A converted attachment followed by a broken one: nothing survives.
    testkit::FakeConverter afconvert({.write_bytes = 100});
    ScopedEnv fake("TIDEWICK_TEST_AFCONVERT", afconvert.path().string());
    EXPECT_EQ(message_of([&] {
                // The memo converts, the photo passes, and the third file is missing. The whole
                // call fails, and the memo's converted output is deleted too.
                stage(message({{memo.string()}, {photo.string(), nullptr}, {"/absent.jpg"}}));
              }),
              "Attachment unavailable");
    EXPECT_EQ(afconvert.calls().size(), 1u);
    EXPECT_TRUE(leftovers().empty());
  }
  {
    // The converter exits with 1 and writes nothing: the error is "Helper failed" and no output
    // file is left.
    testkit::FakeConverter afconvert({.write_bytes = std::nullopt, .exit_code = 1});
    ScopedEnv fake("TIDEWICK_TEST_AFCONVERT", afconvert.path().string());
    EXPECT_EQ(message_of([&] { stage(message({{memo.string()}})); }), "Helper failed");
    EXPECT_TRUE(leftovers().empty());
  }
  {
    // A converted result of 5 MiB+1 still breaks the upload limit, so the limit is checked again
    // after conversion and the output is removed.
    testkit::FakeConverter ffmpeg({.write_bytes = 5 * kMiB + 1});
    ScopedEnv program("TIDEWICK_FFMPEG", ffmpeg.path().string());
    EXPECT_EQ(message_of([&] { stage(message({{video.string()}})); }), "Attachment exceeds CRM limit");
    EXPECT_TRUE(leftovers().empty());
  }
  {
    // A configured but missing program surfaces as ENOENT rather than "Video conversion is
    // unavailable".
    ScopedEnv program("TIDEWICK_FFMPEG", (root_.path() / "no-such-ffmpeg").string());
    try {
      stage(message({{video.string()}}));
      ADD_FAILURE() << "a missing converter ran";
    } catch (const tidewick::Error& error) {
      ASSERT_TRUE(error.has<tidewick::SystemError>()) << error.message();
      EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(Staging, AConverterPastItsLimitIsKilled) {
  // The fake sleeps 60 s. Staging must report a timeout between 20 and 50 s after it starts, so
  // the converter is stopped, not waited out, and its output is removed.
  testkit::FakeConverter afconvert({.sleep = std::chrono::seconds(60), .write_bytes = 100});
  ScopedEnv fake("TIDEWICK_TEST_AFCONVERT", afconvert.path().string());
  const fs::path memo = library_file("memo.caf", 64);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { stage(message({{memo.string()}})); }), "Helper timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(50));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Staging, PathsThatAreNotTextCannotBeConverted) {
  testkit::FakeConverter afconvert({.write_bytes = 100});
  ScopedEnv fake("TIDEWICK_TEST_AFCONVERT", afconvert.path().string());
  const fs::path odd_home = root_.path() / "h\xFF";
  testkit::write_bytes(odd_home / "memo.caf", testkit::jpeg_bytes(64));
  ScopedEnv home("HOME", odd_home.string());
  // The HOME directory name is not text, as the test name has it. Expanding "~/" therefore fails
  // before any converter runs.
  EXPECT_EQ(message_of([&] { stage(message({{"~/memo.caf"}})); }), "Invalid attachment path");
  EXPECT_TRUE(afconvert.calls().empty());
  EXPECT_TRUE(leftovers().empty());

  const fs::path odd_tmp = root_.path() / "t\xFF";
  fs::create_directories(odd_tmp);
  ScopedEnv tmpdir("TMPDIR", odd_tmp.string());
  const fs::path memo = library_file("memo.caf", 64);
  // A TMPDIR that is not text fails before an output file is created in it.
  EXPECT_EQ(message_of([&] { stage(message({{memo.string()}})); }), "Invalid conversion path");
  EXPECT_TRUE(fs::is_empty(odd_tmp));
  EXPECT_TRUE(afconvert.calls().empty());
}

// The real converters: ffmpeg for video, and the audio converter stand-in.
TEST_F(Staging, RealVoiceMemosAndVideosAreConverted) {
  // ffmpeg is taken from /usr/bin; the audio variable stays unset by the fixture.
  ScopedEnv program("TIDEWICK_FFMPEG", "/usr/bin/ffmpeg");
  const fs::path memo = home_ / "Library/Messages/Attachments/memo.caf";
  const fs::path amr = home_ / "Library/Messages/Attachments/call.amr";
  const fs::path movie = home_ / "Library/Messages/Attachments/movie.mov";
  const fs::path large = home_ / "Library/Messages/Attachments/large.mp4";
  testkit::make_voice_memo(memo);
  testkit::make_amr(amr);
  testkit::make_quicktime(movie);
  // 6,000,000 bytes is above 5 MiB (5,242,880), so this MP4 is re-encoded rather than passed
  // through.
  testkit::make_mp4(large, 6'000'000);

  // The AMR row has no stored type and is typed by its extension; all four rows are expected to be
  // converted.
  auto staged = stage(message({{"~/Library/Messages/Attachments/memo.caf", "audio/x-caf", "Audio Message.caf"},
                               {"~/Library/Messages/Attachments/call.amr"},
                               {"~/Library/Messages/Attachments/movie.mov", "video/quicktime"},
                               {"~/Library/Messages/Attachments/large.mp4", "video/mp4"}}));
  ASSERT_EQ(staged.size(), 4u);
  const std::vector<std::string> types = {"audio/mp4", "audio/mp4", "video/mp4", "video/mp4"};
  const std::vector<std::string> extensions = {".m4a", ".m4a", ".mp4", ".mp4"};
  std::vector<fs::path> outputs;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(staged[i].temporary);
    EXPECT_EQ(staged[i].mime, types[i]);
    EXPECT_EQ(staged[i].path.extension(), extensions[i]);
    EXPECT_EQ(staged[i].filename, staged[i].path.filename().string());
    // Bytes 4 to 7 must read "ftyp", the box that opens an MP4-family file.
    EXPECT_TRUE(starts_with_ftyp(staged[i].path));
    EXPECT_LE(fs::file_size(staged[i].path), media::kLargestStaged);
    outputs.push_back(staged[i].path);
  }
  // Bytes 8 to 11 give the major brand, and "M4A " marks the memo's output as audio.
  EXPECT_EQ(tidewick::read_file(outputs[0]).substr(8, 4), "M4A ");
  staged.clear();
  // Once the records are gone, none of the four outputs may remain.
  for (const fs::path& output : outputs) EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(leftovers().empty());
}
