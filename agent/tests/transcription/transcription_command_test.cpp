// The `transcription` command of the built agent, run from an app bundle
// with a manifest of the test's choosing.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/src/transcription/transcription.hpp"
#include "agent/tests/transcription/voice_fixture.hpp"
#include "common/file.hpp"
#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::expect_failure;
using testkit::expect_output;
using transcription::Manifest;
using voicetest::Component;

// Runs the built agent as a separate process for each call, using a bundle whose manifest names
// the local store. Members are initialized in declaration order, so store, component and manifest
// exist before SetUp writes the manifest.
class Command : public ::testing::Test {
 protected:
  // The bundle's own signature stand-in checks the helper app, signed by the maker.
  void SetUp() override {
    // Writes the manifest before any run. Setting the variable to nullopt in the harness
    // environment lets the agent use the bundle's own checker rather than a test program.
    bundle.write_manifest(manifest);
    harness.env["TIDEWICK_TEST_CODESIGN"] = std::nullopt;
  }
  // Prepends the "transcription" subcommand. Each run sees only what earlier runs left on disk.
  testkit::RunResult run(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"transcription"};
    args.insert(args.end(), words.begin(), words.end());
    return testkit::run_program(bundle.agent(), args, harness.env);
  }
  fs::path settings_file() const { return harness.config_dir() / "transcription.json"; }
  fs::path components() const { return harness.config_dir() / "components"; }
  // The expected downloadBytes for status: the package size plus every download's size. For
  // example, a package of 3 and one download of 5 give "8". By contrast, enable without --apply
  // reports manifest.size alone.
  std::string download_bytes() const {
    std::uint64_t total = manifest.size;
    for (const auto& [name, entry] : manifest.downloads) total += entry.size;
    return std::to_string(total);
  }

  testkit::AgentHarness harness;
  voicetest::Bundle bundle;
  voicetest::Store store;  // before the manifest: it names the store's address
  Component component = Component::standard();
  Manifest manifest = component.manifest();
};

TEST_F(Command, StatusAndDisableOnAFreshSetup) {
  // Answered before the pairing settings are read: an unreadable agent.json does not matter.
  fs::create_directories(harness.config_dir());
  // A lone "{" is invalid JSON. status and disable must still succeed, which shows they do not
  // read agent.json.
  std::ofstream(harness.config_dir() / "agent.json") << "{";
  expect_output(run({"status"}),
                R"({"downloadBytes":)" + download_bytes() + R"(,"enabled":false,"installed":false,"language":"auto"})");
  expect_output(run({"disable"}), R"({"ok":true})");
  // disable writes only enabled and language, in that order, with two-space indentation and file
  // mode 0600.
  EXPECT_EQ(tidewick::read_file(settings_file()), "{\n  \"enabled\": false,\n  \"language\": \"auto\"\n}");
  EXPECT_EQ(testkit::mode_of(settings_file()), 0600u);

  // A stored language survives disable, the unknown key "other" is dropped and the keys are
  // rewritten in fixed order.
  std::ofstream(settings_file(), std::ios::trunc) << R"({"language":"ko","enabled":true,"other":1})";
  expect_output(run({"disable"}), R"({"ok":true})");
  EXPECT_EQ(tidewick::read_file(settings_file()), "{\n  \"enabled\": false,\n  \"language\": \"ko\"\n}");
}

// Command words must match exactly, so case and a trailing space matter. Languages are checked:
// "FR", "en-US" and "--apply" in the language position are refused. transcribe fails on the
// disabled setting before the audio path is examined. prepare and bind-runtime each need their
// arguments. None of these runs creates the settings file.
TEST_F(Command, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Unknown transcription command"},
      {{"Status"}, "Unknown transcription command"},
      {{"status "}, "Unknown transcription command"},
      {{"enable"}, "Language required"},
      {{"enable", "--apply"}, "Unsupported transcription language"},
      {{"enable", "FR"}, "Unsupported transcription language"},
      {{"enable", "en-US", "--apply"}, "Unsupported transcription language"},
      {{"transcribe", "/nonexistent"}, "Voice transcription is disabled"},
      {{"prepare"}, "Signed WhisperKit executable required"},
      {{"prepare", "x"}, "Output directory required"},
      {{"bind-runtime"}, "Model manifest required"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(words.empty() ? "(none)" : words[0]);
    expect_failure(run(words), message);
  }
  EXPECT_FALSE(fs::exists(settings_file()));
}

// The texts are invalid JSON, a missing language, a non-boolean enabled and a repeated key. status
// and disable both refuse them, so disable never overwrites a broken file.
TEST_F(Command, BrokenSettingsAndManifest) {
  fs::create_directories(harness.config_dir());
  for (const std::string text : {"{", R"({"enabled":true})", R"({"enabled":"yes","language":"en"})",
                                 R"({"enabled":true,"enabled":false,"language":"en"})"}) {
    std::ofstream(settings_file(), std::ios::trunc) << text;
    expect_failure(run({"status"}), "Transcription settings are malformed");
    expect_failure(run({"disable"}), "Transcription settings are malformed");
  }
  fs::remove(settings_file());
  // The package manifest is read from Resources/voice-component.json beside the agent's folder.
  // Without it both status and enable fail.
  fs::remove(bundle.agent().parent_path().parent_path() / "Resources/voice-component.json");
  expect_failure(run({"status"}), "Transcription package manifest missing");
  expect_failure(run({"enable", "en"}), "Transcription package manifest missing");
}

// Without --apply, enable only reports the package size and the need to apply: it writes no
// settings and sends no request. With --apply, the extra word "later" is accepted, the component
// is installed and the settings are written.
TEST_F(Command, EnableInstallsThenTranscribes) {
  store.serve(component, manifest);
  expect_output(run({"enable", "fr"}),
                R"({"downloadBytes":)" + std::to_string(manifest.size) + R"(,"language":"fr","requiresApply":true})");
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(store.server().requests().empty());

  expect_output(run({"enable", "fr", "later", "--apply"}), R"({"enabled":true,"language":"fr","ok":true})");
  EXPECT_EQ(tidewick::read_file(settings_file()), "{\n  \"enabled\": true,\n  \"language\": \"fr\"\n}");
  expect_output(run({"status"}),
                R"({"downloadBytes":)" + download_bytes() + R"(,"enabled":true,"installed":true,"language":"fr"})");

  const fs::path audio = harness.root() / "memo.caf";
  std::ofstream(audio) << "sound";
  // FAKE_WHISPER_REPORT sets the helper's JSON report. The text is trimmed, so " Salut  " gives
  // "Salut", and text made only of spaces gives null.
  harness.env["FAKE_WHISPER_REPORT"] = R"({"text":" Salut  "})";
  expect_output(run({"transcribe", audio.string()}), R"({"text":"Salut"})");
  harness.env["FAKE_WHISPER_REPORT"] = R"({"text":"   "})";
  expect_output(run({"transcribe", audio.string()}), R"({"text":null})");
  expect_failure(run({"transcribe"}), "Audio file required");
  // A directory and a path that does not exist both give "Audio file unavailable".
  expect_failure(run({"transcribe", harness.root().string()}), "Audio file unavailable");
  expect_failure(run({"transcribe", (harness.root() / "none.caf").string()}), "Audio file unavailable");

  // A listed file removed: status fails with the file system's error.
  const fs::path installed = harness.config_dir() / "components" / ("voice-tiny-v1-" + manifest.sha256.substr(0, 16));
  // status checks the installed files again, so deleting one listed file makes it fail with the
  // system error.
  fs::remove(installed / "tokenizer/models/openai/whisper-tiny/vocab.json");
  expect_failure(run({"status"}), "No such file or directory");
}

TEST_F(Command, AFailedEnableLeavesNothingBehindAndKeepsTheSettings) {
  store.serve(component, manifest);
  // A 503 for the package address makes the download fail after disable has already written the
  // settings.
  store.server().route(voicetest::target_of(manifest.url), testkit::RawReply::status(503));
  expect_output(run({"disable"}), R"({"ok":true})");
  const std::string before = tidewick::read_file(settings_file());
  expect_failure(run({"enable", "es", "--apply"}), "Transcription download unavailable");
  // The failed enable leaves the settings byte for byte as they were and no folder under
  // components.
  EXPECT_EQ(tidewick::read_file(settings_file()), before);
  EXPECT_TRUE(voicetest::names_in(components()).empty());

  // Enabled without a component: a voice file fails on the first listed file.
  std::ofstream(settings_file(), std::ios::trunc) << R"({"enabled":true,"language":"auto"})";
  const fs::path audio = harness.root() / "memo.caf";
  std::ofstream(audio) << "sound";
  // The settings file was written directly, without installing, so transcribe runs against an
  // absent component.
  expect_failure(run({"transcribe", audio.string()}), "No such file or directory");
}

}  // namespace
