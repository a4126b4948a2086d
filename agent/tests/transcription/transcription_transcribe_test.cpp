// Transcribing a voice message with an installed component and the fake
// whisperkit-cli packaged by the tests.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/src/transcription/transcription.hpp"
#include "agent/tests/transcription/voice_fixture.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::message_of;
using testkit::ScopedEnv;
using transcription::Manifest;
using voicetest::Component;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) out.push_back(line);
  return out;
}

std::string reader_error(const std::string& text) {
  return message_of([&] { tidewick::parse_json(text); });
}

// Attachments are move-only: the tests list paths and types and build them in voice().
std::pair<fs::path, std::string> attachment(const fs::path& path, const std::string& mime) { return {path, mime}; }

class Transcribe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(audio, std::ios::binary) << "audio bytes";
    voicetest::set_own_manifest(manifest);
    store.serve(component, manifest);
    transcription::install(manifest);
    transcription::save_settings({true, "auto"});
  }
  void TearDown() override { voicetest::set_own_manifest(std::nullopt); }

  fs::path args_file() const { return dir.path() / "args"; }
  std::optional<std::string> voice(const std::vector<std::pair<fs::path, std::string>>& list) {
    std::vector<media::Attachment> attachments;
    for (const auto& [path, mime] : list) attachments.push_back(media::Attachment{path, "a", mime, std::nullopt});
    return transcription::transcribe(attachments);
  }

  testkit::TempDir dir;
  fs::path audio = dir.path() / "Voice Memo.m4a";
  ScopedEnv config_env{"TIDEWICK_CONFIG_DIR", (dir.path() / "config").string()};
  // The real stand-in checks the maker's signature; the recorder counts its runs.
  voicetest::FakeCodesign codesign{voicetest::RecordingOf{testkit::codesign_program()}};
  ScopedEnv seam{"TIDEWICK_TEST_CODESIGN", codesign.path().string()};
  ScopedEnv args_env{"FAKE_WHISPER_ARGS", (dir.path() / "args").string()};
  ScopedEnv report_env{"FAKE_WHISPER_REPORT", R"({"text":"  Hello there \n","segments":[]})"};
  voicetest::Store store;
  Component component = Component::standard();
  Manifest manifest = component.manifest();
};

TEST_F(Transcribe, RunsTheProgramOnTheFirstAudioAttachmentAndTrimsTheText) {
  const fs::path image = dir.path() / "photo.jpg";
  EXPECT_EQ(voice({attachment(image, "image/jpeg"), attachment(audio, "audio/mp4"), attachment(image, "audio/x")}),
            "Hello there");
  const fs::path target = transcription::component_of(manifest);
  const std::vector<std::string> args = lines_of(args_file());
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 12),
            (std::vector<std::string>{"transcribe", "--audio-path", audio.string(), "--model-path",
                                      (target / "model").string(), "--download-tokenizer-path",
                                      (target / "tokenizer").string(), "--endpoint", "https://127.0.0.1:9",
                                      "--skip-special-tokens", "--without-timestamps", "--report"}));
  EXPECT_EQ(args[12], "--report-path");
  // The report folder is the call's own and is gone afterwards.
  EXPECT_FALSE(fs::exists(args[13]));

  transcription::save_settings({true, "de"});
  EXPECT_EQ(voice({attachment(audio, "audio/")}), "Hello there");
  const std::vector<std::string> german = lines_of(args_file());
  ASSERT_EQ(german.size(), 16u);
  EXPECT_EQ(german[14], "--language");
  EXPECT_EQ(german[15], "de");
}

TEST_F(Transcribe, NoTranscriptWithoutAudioOrWhenDisabled) {
  // A damaged settings file does not matter to a message without audio.
  std::ofstream(dir.path() / "config/transcription.json") << "{broken";
  EXPECT_EQ(voice({}), std::nullopt);
  EXPECT_EQ(voice({attachment(audio, "audio"), attachment(audio, "image/png")}), std::nullopt);
  EXPECT_EQ(message_of([&] { voice({attachment(audio, "audio/mp4")}); }), "Transcription settings are malformed");

  transcription::save_settings({false, "auto"});
  EXPECT_EQ(voice({attachment(audio, "audio/mp4")}), std::nullopt);
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(Transcribe, ReadsTheReportNamedAfterTheAudioFile) {
  struct Case {
    std::optional<std::string> report;  // none: the program writes no report
    std::string report_name;            // empty: the fake's own naming
    std::string expected;               // the transcript, "(none)" or an error
  };
  const std::vector<Case> cases = {
      {R"({"text":"Bonjour"})", "", "Bonjour"},
      {R"({"text":" \t\n\u3000"})", "", "(none)"},
      {R"({"text":""})", "", "(none)"},
      {R"({"text":5})", "", "Transcription report malformed"},
      {R"({"words":"x"})", "", "Transcription report malformed"},
      {R"(["x"])", "", "Transcription report malformed"},
      {"not json", "", reader_error("not json")},
      {std::nullopt, "", "Transcription report unavailable"},
      {R"({"text":"x"})", "Voice Memo.m4a.json", "Transcription report unavailable"},
  };
  for (const Case& c : cases) {
    ScopedEnv report("FAKE_WHISPER_REPORT", c.report);
    ScopedEnv name("FAKE_WHISPER_REPORT_NAME",
                   c.report_name.empty() ? std::nullopt : std::optional<std::string>(c.report_name));
    std::string got;
    try {
      const auto text = voice({attachment(audio, "audio/mp4")});
      got = text ? *text : "(none)";
    } catch (const tidewick::Error& error) {
      got = error.message();
    }
    EXPECT_EQ(got, c.expected) << c.report.value_or("(no report)");
  }
  // Two dots: the name up to the last one.
  const fs::path dotted = dir.path() / "voice.note.m4a";
  std::ofstream(dotted) << "x";
  ScopedEnv name("FAKE_WHISPER_REPORT_NAME", "voice.note.json");
  ScopedEnv report("FAKE_WHISPER_REPORT", R"({"text":"dotted"})");
  EXPECT_EQ(voice({attachment(dotted, "audio/mp4")}), "dotted");
}

TEST_F(Transcribe, FailsOnTheComponentTheLanguageOrTheProgram) {
  {
    ScopedEnv exit_code("FAKE_WHISPER_EXIT", "3");
    EXPECT_EQ(message_of([&] { voice({attachment(audio, "audio/mp4")}); }), "Helper failed");
  }
  transcription::save_settings({true, "DE"});
  EXPECT_EQ(message_of([&] { voice({attachment(audio, "audio/mp4")}); }), "Invalid transcription language");
  EXPECT_EQ(codesign.calls().size(), 4u + 2u + 2u);  // checked in full before the language
  transcription::save_settings({true, "en"});

  EXPECT_EQ(message_of([&] { voice({attachment(dir.path() / "bad\xff.m4a", "audio/mp4")}); }), "Invalid audio path");
  EXPECT_EQ(message_of([&] { voice({attachment(dir.path() / "", "audio/mp4")}); }), "Missing audio name");

  {
    voicetest::FakeCodesign other("TeamIdentifier=OTHERTEAM1\n");
    ScopedEnv other_seam("TIDEWICK_TEST_CODESIGN", other.path().string());
    EXPECT_EQ(message_of([&] { voice({attachment(audio, "audio/mp4")}); }), "Transcription signer is invalid");
  }

  // A manifest that does not list the program never lets it run.
  Manifest unlisted = manifest;
  unlisted.files.erase(std::string(transcription::kProgram));
  voicetest::set_own_manifest(unlisted);
  fs::remove(args_file());
  EXPECT_EQ(message_of([&] { voice({attachment(audio, "audio/mp4")}); }), "Transcription program is not listed");
  EXPECT_FALSE(fs::exists(args_file()));

  // A changed program fails the file check; a missing component fails on its first listed file.
  voicetest::set_own_manifest(manifest);
  const fs::path target = transcription::component_of(manifest);
  std::ofstream(target / transcription::kProgram, std::ios::app) << "\necho changed\n";
  EXPECT_EQ(message_of([&] { voice({attachment(audio, "audio/mp4")}); }), "Component integrity check failed");
  fs::remove_all(target);
  EXPECT_EQ(message_of([&] { voice({attachment(audio, "audio/mp4")}); }), "No such file or directory");
}

}  // namespace
