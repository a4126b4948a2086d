// The voice component's pieces that need no server: paths, manifests,
// digests, the file check and the signer check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "agent/src/platform.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "agent/tests/transcription/voice_fixture.hpp"
#include "common/crypto.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::message_of;
using transcription::Manifest;

// Creates any missing parent folders first, so a test can write a nested name such as "a/one" in
// one call. The stream is binary, so the bytes land as given, and an empty string leaves a
// zero-length file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each text either maps to the relative path safe_path returns or must throw "Unsafe component
// path". Doubled slashes, trailing slashes and inner "." segments are dropped, so "a/./b/." gives
// "a/b". A leading "./", a lone ".", an absolute path, empty text and any ".." segment are
// refused. Names that merely start or end with dots, like "..a" and "b..", are kept as they are.
TEST(SafePath, AcceptsOrdinaryNamesAndRefusesEscapes) {
  struct Case {
    std::string text;
    std::string expected;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"a", "a"},
      {"a/b/c.bin", "a/b/c.bin"},
      {"a//b/", "a/b"},
      {"a/./b/.", "a/b"},
      {"..a/b..", "..a/b.."},
      {"", ""},
      {"/a", ""},
      {"//a", ""},
      {"../a", ""},
      {"a/../b", ""},
      {"a/..", ""},
      {"./a", ""},
      {".", ""},
  };
  // An empty expected value selects the throwing branch, so no case can expect an empty path as a
  // successful result.
  for (const Case& c : cases) {
    if (c.expected.empty()) {
      EXPECT_EQ(message_of([&] { transcription::safe_path(c.text); }), "Unsafe component path") << c.text;
    } else {
      EXPECT_EQ(transcription::safe_path(c.text), fs::path(c.expected)) << c.text;
    }
  }
  // The explicit length of 3 keeps the embedded NUL inside the std::string. A plain literal would
  // stop at "a" and test nothing new.
  EXPECT_EQ(message_of([] { transcription::safe_path(std::string("a\0b", 3)); }), "Unsafe component path");
}

// The file is 200 KiB plus 7 bytes, so a reader working in whole kibibytes ends on a partial
// block. The empty file must hash like sha256_hex(""), and a missing file throws the system's
// error text rather than returning a value.
TEST(Digest, MatchesTheBytesOfLargeAndEmptyFiles) {
  testkit::TempDir dir;
  const std::string big(200 * 1024 + 7, 'x');
  write(dir.path() / "big", big);
  write(dir.path() / "empty", "");
  EXPECT_EQ(transcription::digest(dir.path() / "big"), crypto::sha256_hex(big));
  EXPECT_EQ(transcription::digest(dir.path() / "empty"), crypto::sha256_hex(""));
  EXPECT_EQ(message_of([&] { transcription::digest(dir.path() / "missing"); }), "No such file or directory");
}

// Under root there are a regular file a/one, a regular file b, a directory and a symlink to b, so
// each case below can point at one kind of entry.
TEST(VerifyFiles, ChecksEveryListedFile) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "component";
  write(root / "a/one", "one");
  write(root / "b", "two");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "b", root / "link");
  const std::string one = crypto::sha256_hex("one");
  const std::string two = crypto::sha256_hex("two");

  struct Case {
    std::map<std::string, std::string> files;
    std::string expected;
  };
  // Each manifest file map is paired with the message verify_files must throw, or "(no error)"
  // when it returns. A wrong digest fails, including one that differs only in the last hex digit.
  // A missing file gives the system error, a symlink or a directory gives "Component file is
  // invalid", and a ".." name gives the safe_path message even though it resolves back to b.
  const std::vector<Case> cases = {
      {{}, "(no error)"},
      {{{"a/one", one}, {"b", two}}, "(no error)"},
      {{{"a/one", one}, {"b", one}}, "Component integrity check failed"},
      {{{"b", two.substr(0, 63) + (two.back() == '0' ? "1" : "0")}}, "Component integrity check failed"},
      {{{"a/one", one}, {"gone", one}}, "No such file or directory"},
      {{{"link", two}}, "Component file is invalid"},
      {{{"dir", two}}, "Component file is invalid"},
      {{{"../component/b", two}}, "Unsafe component path"},
  };
  for (const Case& c : cases) {
    Manifest manifest;
    manifest.files = c.files;
    // A fresh Manifest is built for each case, so files listed by earlier cases do not carry over.
    EXPECT_EQ(message_of([&] { transcription::verify_files(root, manifest); }), c.expected);
  }
  // The comparison is byte for byte: the digest in upper case does not match.
  std::string upper_two = two;
  // The cast to unsigned char keeps std::toupper defined for every char value.
  for (char& c : upper_two) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Manifest upper;
  upper.files = {{"b", upper_two}};
  EXPECT_EQ(message_of([&] { transcription::verify_files(root, upper); }), "Component integrity check failed");
  // Nothing listed: passes even where nothing exists.
  EXPECT_EQ(message_of([&] { transcription::verify_files(dir.path() / "absent", Manifest{}); }), "(no error)");
}

// The good text includes an unknown key, "extra", which parse accepts without complaint. The
// single download entry is read into downloads with both its url and its size.
TEST(ManifestParse, ReadsTheFieldsAndRefusesWhatIsMalformed) {
  const std::string good = R"({"url":"https://x/y.zip","sha256":"ab","size":3,"unpacked_size":4,"extra":1,
    "files":{"a":"00"},"downloads":{"model/m":{"url":"https://h/m","size":5}}})";
  const Manifest m = Manifest::parse(good);
  EXPECT_EQ(m.url, "https://x/y.zip");
  EXPECT_EQ(m.size, 3u);
  EXPECT_EQ(m.unpacked_size, 4u);
  EXPECT_EQ(m.files.at("a"), "00");
  EXPECT_EQ(m.downloads.at("model/m").url, "https://h/m");
  EXPECT_EQ(m.downloads.at("model/m").size, 5u);

  // Each malformed document is paired with the exact message it must produce: a missing top-level
  // or nested field, a repeated key, a negative size where an unsigned 64-bit value is required,
  // and a number where a file digest string belongs.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"url":"u","sha256":"s","size":1,"unpacked_size":1,"files":{}})", "missing field `downloads`"},
      {R"({"url":"u","url":"u","sha256":"s","size":1,"unpacked_size":1,"files":{},"downloads":{}})",
       "duplicate key \"url\""},
      {R"({"url":"u","sha256":"s","size":-1,"unpacked_size":1,"files":{},"downloads":{}})",
       "invalid type: number, expected u64 for `size`"},
      {R"({"url":"u","sha256":"s","size":1,"unpacked_size":1,"files":{"a":1},"downloads":{}})",
       "invalid type: number, expected a string for `a`"},
      {R"({"url":"u","sha256":"s","size":1,"unpacked_size":1,"files":{},"downloads":{"m":{"url":"x"}}})",
       "missing field `size`"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(message_of([&] { Manifest::parse(text); }), message) << text;
  }
}

// The folder is $TIDEWICK_CONFIG_DIR/components/voice-tiny-v1- followed by the first 16 digest
// characters, with their case kept. Two digests that share those 16 characters therefore name the
// same folder.
TEST(ComponentOf, NamesTheFolderAfterTheFirstSixteenDigestCharacters) {
  testkit::ScopedEnv config("TIDEWICK_CONFIG_DIR", "/cfg");
  Manifest m;
  m.sha256 = std::string(16, 'A') + std::string(48, '0');
  EXPECT_EQ(transcription::component_of(m), fs::path("/cfg/components/voice-tiny-v1-AAAAAAAAAAAAAAAA"));
  Manifest same_prefix = m;
  same_prefix.sha256 = std::string(16, 'A') + std::string(48, 'f');
  EXPECT_EQ(transcription::component_of(same_prefix), transcription::component_of(m));
  // Each of these digests throws "Invalid component hash": 63 characters, 65 characters, one
  // containing the non-hex letter g, and an empty one. The 64-character digests above pass.
  for (const std::string& sum :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    Manifest wrong;
    wrong.sha256 = sum;
    EXPECT_EQ(message_of([&] { transcription::component_of(wrong); }), "Invalid component hash") << sum;
  }
}

// verify_signature runs the program named by TIDEWICK_TEST_CODESIGN on TidewickVoice.app inside
// the given folder. It accepts only when some details line equals "TeamIdentifier=" plus
// team_identifier(). Lines may end in \n or \r\n or have no ending at all. A trailing space,
// another team, text before the key or empty output is refused. A nonzero exit from the verify
// step gives "Helper failed".
TEST(VerifySigned, PassesOnlyTheMakersTeam) {
  const std::string team = "TeamIdentifier=" + std::string(transcription::team_identifier());
  struct Case {
    std::string details;
    int verify_exit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Identifier=x\n" + team + "\n", 0, "(no error)"},
      {"Identifier=x\r\n" + team + "\r\n", 0, "(no error)"},
      {team, 0, "(no error)"},
      {"Identifier=x\n" + team + " \n", 0, "Transcription signer is invalid"},
      {"Identifier=x\nTeamIdentifier=OTHERTEAM1\n", 0, "Transcription signer is invalid"},
      {"Identifier=x\n x" + team + "\n", 0, "Transcription signer is invalid"},
      {"", 0, "Transcription signer is invalid"},
      {team + "\n", 1, "Helper failed"},
  };
  testkit::TempDir dir;
  const fs::path app = dir.path() / "TidewickVoice.app";
  fs::create_directory(app);
  for (const Case& c : cases) {
    voicetest::FakeCodesign codesign(c.details, c.verify_exit);
    testkit::ScopedEnv seam("TIDEWICK_TEST_CODESIGN", codesign.path().string());
    EXPECT_EQ(message_of([&] { transcription::verify_signature(dir.path()); }), c.expected) << c.details;
    // The call order is checked only for cases whose verify step exits 0: first --verify --strict,
    // then -dv --verbose=4, both on the app path.
    if (c.verify_exit == 0) {
      EXPECT_EQ(codesign.calls(),
                (std::vector<std::string>{"--verify --strict " + app.string(), "-dv --verbose=4 " + app.string()}));
    }
  }
  // The 0xff byte makes the details invalid UTF-8, and verify_signed refuses them even though the
  // team line itself matches.
  voicetest::FakeCodesign codesign("\xff" + team + "\n", 0);
  testkit::ScopedEnv seam("TIDEWICK_TEST_CODESIGN", codesign.path().string());
  EXPECT_EQ(message_of([&] { transcription::verify_signed(app); }), "Code signature details are not valid UTF-8");
  // A path that is not valid UTF-8 is refused before codesign runs, so the recorded call count
  // must not change.
  const std::size_t calls = codesign.calls().size();
  EXPECT_EQ(message_of([&] { transcription::verify_signed(dir.path() / "bad\xff"); }), "Invalid component path");
  EXPECT_EQ(codesign.calls().size(), calls);
}

// This test program's folder has no Helpers with the signature stand-in.
TEST(VerifySigned, FailsClosedWithoutTheBundlesStandIn) {
  // With the variable unset, verify_signed looks for Helpers/tidewick-codesign two folders above
  // the running executable. The assertion confirms this test binary has none, so the check must
  // fail with the file system error instead of passing.
  testkit::ScopedEnv seam("TIDEWICK_TEST_CODESIGN", std::nullopt);
  ASSERT_FALSE(fs::exists(platform::executable_path().parent_path().parent_path() / "Helpers/tidewick-codesign"));
  EXPECT_EQ(message_of([] { transcription::verify_signed("/tmp"); }), "No such file or directory");
}

}  // namespace
