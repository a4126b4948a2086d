// The voice component's signature checked by the signature stand-in the
// bundle carries (no TIDEWICK_TEST_CODESIGN): the maker's signature lets an
// installation complete and the program run, any other is refused.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/src/transcription/transcription.hpp"
#include "agent/tests/transcription/voice_fixture.hpp"
#include "common/file.hpp"
#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"
#include "testing/signing.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::expect_failure;
using testkit::expect_output;
using testkit::message_of;
using testkit::Signer;
using transcription::Manifest;
using voicetest::Component;

// Reads a file into its lines without their newline characters; a missing file gives an empty
// list.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) out.push_back(line);
  return out;
}

TEST(BundleSignature, TheHelperAppAndTheProgramPassOnlyWithTheMakersSignature) {
  testkit::ScopedEnv no_fake("TIDEWICK_TEST_CODESIGN", std::nullopt);
  testkit::TempDir dir;
  const fs::path app = dir.path() / "TidewickVoice.app";
  const fs::path bundled = app / "Contents/MacOS/whisperkit-cli";
  const fs::path program = dir.path() / "whisperkit-cli";  // the single program `prepare` checks
  fs::create_directories(bundled.parent_path());
  for (const fs::path& file : {bundled, program}) {
    std::ofstream(file) << voicetest::kFakeWhisper;
    // Both files are given mode 0700 before signing, so the later change to 0755 breaks the sealed
    // signature.
    fs::permissions(file, fs::perms(0700));
  }

  // Unsigned.
  EXPECT_EQ(message_of([&] { transcription::verify_signature(dir.path()); }), "Helper failed");
  EXPECT_EQ(message_of([&] { transcription::verify_signed(program); }), "Helper failed");

  testkit::sign(app, Signer::maker);
  testkit::sign(program, Signer::maker);  // with its sidecar record
  EXPECT_EQ(message_of([&] { transcription::verify_signature(dir.path()); }), "(no error)");
  EXPECT_EQ(message_of([&] { transcription::verify_signed(program); }), "(no error)");

  // Both checks see a mode change, which the component's digests do not.
  for (const fs::path& file : {bundled, program}) fs::permissions(file, fs::perms(0755));
  EXPECT_EQ(message_of([&] { transcription::verify_signature(dir.path()); }), "Helper failed");
  EXPECT_EQ(message_of([&] { transcription::verify_signed(program); }), "Helper failed");

  testkit::sign(app, Signer::other_team);
  testkit::sign(program, Signer::other_team);
  EXPECT_EQ(message_of([&] { transcription::verify_signature(dir.path()); }), "Helper failed");
  EXPECT_EQ(message_of([&] { transcription::verify_signed(program); }), "Helper failed");
}

class SignedComponent : public ::testing::Test {
 protected:
  // Cleared in the harness environment, so the child agent also uses the bundle's checker.
  void SetUp() override { harness.env["TIDEWICK_TEST_CODESIGN"] = std::nullopt; }

  testkit::RunResult run(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"transcription"};
    args.insert(args.end(), words.begin(), words.end());
    return testkit::run_program(bundle.agent(), args, harness.env);
  }
  // Must precede run(): the bundle's manifest and the store's served package have to describe the
  // same component.
  void offer(const Component& component) {
    manifest = component.manifest();
    bundle.write_manifest(manifest);
    store.serve(component, manifest);
  }
  fs::path settings_file() const { return harness.config_dir() / "transcription.json"; }
  fs::path components() const { return harness.config_dir() / "components"; }

  testkit::AgentHarness harness;
  voicetest::Bundle bundle;
  voicetest::Store store;
  Manifest manifest;
};

TEST_F(SignedComponent, SignedByTheMakerItInstallsAndItsProgramRuns) {
  offer(Component::standard(Signer::maker));
  expect_output(run({"enable", "de", "--apply"}), R"({"enabled":true,"language":"de","ok":true})");
  // The install folder is "voice-tiny-v1-" plus the first 16 hex characters of the package digest.
  const fs::path installed = components() / ("voice-tiny-v1-" + manifest.sha256.substr(0, 16));
  EXPECT_EQ(voicetest::names_in(components()), std::vector<std::string>{installed.filename().string()});
  EXPECT_TRUE(fs::is_regular_file(installed / "TidewickVoice.app/Contents/_CodeSignature/signature"));

  const fs::path audio = harness.root() / "memo.caf";
  std::ofstream(audio) << "sound";
  const fs::path args = harness.root() / "whisper-args";
  harness.env["FAKE_WHISPER_ARGS"] = args.string();
  harness.env["FAKE_WHISPER_REPORT"] = R"({"text":" Guten Tag "})";
  // The reported text is trimmed, so " Guten Tag " comes back as "Guten Tag".
  expect_output(run({"transcribe", audio.string()}), R"({"text":"Guten Tag"})");
  const std::vector<std::string> called = lines_of(args);
  // The fake program writes one argument per line: 16 in all, the subcommand first, the audio path
  // third, and "--language de" last.
  ASSERT_EQ(called.size(), 16u);
  EXPECT_EQ(called[0], "transcribe");
  EXPECT_EQ(called[2], audio.string());
  EXPECT_EQ(std::vector<std::string>(called.end() - 2, called.end()), (std::vector<std::string>{"--language", "de"}));

  // The signature seals the program's mode, which the component's digests leave out.
  fs::permissions(installed / transcription::kProgram, fs::perms(0755));
  fs::remove(args);
  // The refusal comes before the program runs, so its argument file is not written again.
  expect_failure(run({"transcribe", audio.string()}), "Helper failed");
  EXPECT_FALSE(fs::exists(args));
}

TEST_F(SignedComponent, SignedByAnotherTeamNothingIsInstalled) {
  offer(Component::standard(Signer::other_team));
  expect_failure(run({"enable", "de", "--apply"}), "Helper failed");
  EXPECT_TRUE(voicetest::names_in(components()).empty());
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(store.server().requests().size(), 1u);  // refused before the model downloads

  // The maker's records carried over onto a changed helper app do not pass either.
  Component changed = Component::standard(Signer::maker);
  // Only the helper app's Info.plist is replaced after the maker's signature records were made, so
  // those records no longer match.
  for (testkit::ZipEntry& entry : changed.entries) {
    if (entry.name == "TidewickVoice.app/Contents/Info.plist") entry.data = "<plist><dict/></plist>";
  }
  offer(changed);
  expect_failure(run({"enable", "de", "--apply"}), "Helper failed");
  EXPECT_TRUE(voicetest::names_in(components()).empty());
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
