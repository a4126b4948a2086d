// Installing the voice component from the local object store and model hub.
#include <gtest/gtest.h>

#include <functional>

#include "agent/src/transcription/transcription.hpp"
#include "agent/tests/transcription/voice_fixture.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::message_of;
using testkit::mode_of;
using testkit::RawReply;
using transcription::Manifest;
using voicetest::Component;

// Members are initialized in declaration order. config_env uses dir's path and seam uses
// codesign's path, so each must follow the member it reads. Every test therefore installs under a
// fresh temporary config folder, and its codesign runs are recorded.
class Install : public ::testing::Test {
 protected:
  fs::path config() const { return dir.path() / "config"; }
  fs::path components() const { return config() / "components"; }

  testkit::TempDir dir;
  testkit::ScopedEnv config_env{"TIDEWICK_CONFIG_DIR", (dir.path() / "config").string()};
  // The real stand-in checks the maker's signature; the recorder counts its runs.
  voicetest::FakeCodesign codesign{voicetest::RecordingOf{testkit::codesign_program()}};
  testkit::ScopedEnv seam{"TIDEWICK_TEST_CODESIGN", codesign.path().string()};
  voicetest::Store store;
};

// A full install against the standard component and its matching manifest.
TEST_F(Install, UnpacksDownloadsChecksAndMovesTheComponentIntoPlace) {
  const Component component = Component::standard();
  const Manifest manifest = component.manifest();  // unpacked_size is exactly the unpacked bytes
  store.serve(component, manifest);
  transcription::install(manifest);

  // component_of names the install folder, and components must then hold exactly that one entry.
  const fs::path target = transcription::component_of(manifest);
  EXPECT_EQ(target.filename(), "voice-tiny-v1-" + manifest.sha256.substr(0, 16));
  EXPECT_EQ(voicetest::names_in(components()), std::vector<std::string>{target.filename().string()});
  // Folders and the helper program get mode 0700; data files such as Info.plist, the licence and
  // the model get 0600.
  EXPECT_EQ(mode_of(components()), 0700u);
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target / transcription::kProgram), 0700u);
  EXPECT_EQ(mode_of(target / "TidewickVoice.app/Contents/Info.plist"), 0600u);
  EXPECT_EQ(mode_of(target / "TidewickVoice.app/Contents/Resources/notices/LICENSE.txt"), 0600u);
  EXPECT_EQ(mode_of(target / "model/AudioEncoder.bin"), 0600u);
  EXPECT_NO_THROW(transcription::verify_files(target, manifest));
  // Three requests: the package plus the model downloads the standard manifest lists.
  EXPECT_EQ(store.server().requests().size(), 3u);
  // The helper app is checked after unpacking and again at the end.
  EXPECT_EQ(codesign.calls().size(), 4u);

  // Present: checked again, nothing fetched.
  transcription::install(manifest);
  // A second install of a present component sends no request and runs codesign twice more, taking
  // the count from 4 to 6.
  EXPECT_EQ(store.server().requests().size(), 3u);
  EXPECT_EQ(codesign.calls().size(), 6u);
}

// A 500 reply is refused even though it carries a five-byte body, so an error page is never taken
// for the package. A 302 to /moved is followed, and the package served there installs and passes
// the file check.
TEST_F(Install, FollowsRedirectsAndRefusesAnErrorPageWithABody) {
  const Component component = Component::standard();
  const Manifest manifest = component.manifest();
  store.serve(component, manifest);
  store.server().route(voicetest::target_of(manifest.url),
                       RawReply{"HTTP/1.1 500 Broken\r\nContent-Length: 5", "oops!"});
  EXPECT_EQ(message_of([&] { transcription::install(manifest); }), "Transcription download unavailable");

  store.server().route(voicetest::target_of(manifest.url), RawReply::redirect(302, store.server().origin() + "/moved"));
  store.server().route("/moved", RawReply::ok("application/zip", component.package()));
  transcription::install(manifest);
  EXPECT_NO_THROW(transcription::verify_files(transcription::component_of(manifest), manifest));
}

// Each case starts from the standard component, optionally edits it, builds the manifest from the
// edited component and optionally edits that, then serves both and optionally reroutes the server.
// install must throw the expected message, and components must be empty afterwards. The limits
// shown are a zero-sized package, a package of 200 MiB plus one byte and an unpacked size of 400
// MiB plus one byte.
TEST_F(Install, EveryFailureLeavesNoComponentAndNoTemporaryFolder) {
  struct Case {
    std::string name;
    std::function<void(Component&)> edit_component;
    std::function<void(Manifest&)> edit_manifest;
    std::function<void(testkit::MediaServer&, const Component&, const Manifest&)> edit_server;
    std::string expected;
  };
  // Serves bytes as a zip reply, so a case can swap the package at the same address.
  const auto package_reply = [](const std::string& bytes) { return RawReply::ok("application/zip", bytes); };
  const std::string model = "model/AudioEncoder.bin";
  const std::vector<Case> cases = {
      {"other package address", {}, [](Manifest& m) { m.url += "x"; }, {}, "Unexpected transcription package URL"},
      {"empty package", {}, [](Manifest& m) { m.size = 0; }, {}, "Component size invalid"},
      {"package over 200 MiB",
       {},
       [](Manifest& m) { m.size = 200ULL * 1024 * 1024 + 1; },
       {},
       "Component size invalid"},
      {"unpacked over 400 MiB",
       {},
       [](Manifest& m) { m.unpacked_size = 400ULL * 1024 * 1024 + 1; },
       {},
       "Component size invalid"},
      {"package refused",
       {},
       {},
       [](testkit::MediaServer& s, const Component&, const Manifest& m) {
         s.route(voicetest::target_of(m.url), RawReply::status(404));
       },
       "Transcription download unavailable"},
      {"package one byte long",
       {},
       {},
       [&](testkit::MediaServer& s, const Component& c, const Manifest& m) {
         // One byte past manifest.size is caught during the download as too large. One byte short
         // is caught only later, by the digest.
         s.route(voicetest::target_of(m.url), package_reply(c.package() + "x"));
       },
       "Component download exceeds expected size"},
      {"package one byte short",
       {},
       {},
       [&](testkit::MediaServer& s, const Component& c, const Manifest& m) {
         const std::string bytes = c.package();
         s.route(voicetest::target_of(m.url), package_reply(bytes.substr(0, bytes.size() - 1)));
       },
       "Component download integrity check failed"},
      {"package altered",
       {},
       {},
       [&](testkit::MediaServer& s, const Component& c, const Manifest& m) {
         std::string bytes = c.package();
         // Flipping the lowest bit of the middle byte keeps the size, so only the digest check can
         // catch it.
         bytes[bytes.size() / 2] ^= 1;
         s.route(voicetest::target_of(m.url), package_reply(bytes));
       },
       "Component download integrity check failed"},
      {"upper-case package digest",
       {},
       [](Manifest& m) {
         // The URL is rebuilt from the upper-case digest so the address check passes. The digest
         // comparison still fails because it is case-sensitive.
         for (char& ch : m.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         m.url = std::string(transcription::package_base()) + "voice-" + m.sha256 + ".zip";
       },
       [&](testkit::MediaServer& s, const Component& c, const Manifest& m) {
         s.route(voicetest::target_of(m.url), package_reply(c.package()));
       },
       "Component download integrity check failed"},
      {"entry named Contents without slash",
       [](Component& c) {
         // This entry, and the next two, resolve to the Contents folder itself. Only names
         // strictly below TidewickVoice.app/Contents/ are accepted, however the name is spelled.
         c.entries.push_back({"TidewickVoice.app/Contents", "x"});
       },
       {},
       {},
       "Unexpected component path"},
      {"entry naming Contents by a dot",
       [](Component& c) {
         c.entries.push_back({"TidewickVoice.app/Contents/.", "x"});
       },
       {},
       {},
       "Unexpected component path"},
      {"entry naming Contents by dots and slashes",
       [](Component& c) {
         c.entries.push_back({"TidewickVoice.app/Contents/.//.", "x"});
       },
       {},
       {},
       "Unexpected component path"},
      {"entry outside the helper app",
       [](Component& c) {
         // A name outside TidewickVoice.app is refused as unexpected, while a ".." name (next
         // case) gets the safe_path message.
         c.entries.push_back({"Other.app/Contents/x", "x"});
       },
       {},
       {},
       "Unexpected component path"},
      {"entry climbing out",
       [](Component& c) {
         c.entries.push_back({"TidewickVoice.app/Contents/../../evil", "x"});
       },
       {},
       {},
       "Unsafe component path"},
      {"symbolic link",
       [](Component& c) {
         // The mode marks a symbolic link, so the entry is refused before its target is ever
         // written.
         c.entries.push_back({"TidewickVoice.app/Contents/link", "/etc/passwd", 0, 0120777});
       },
       {},
       {},
       "Unexpected component entry"},
      {"encrypted entry",
       [](Component& c) {
         // The trailing true marks the entry as encrypted; the next case sets an unknown method
         // number. Both give "Unexpected component entry".
         c.entries.push_back({"TidewickVoice.app/Contents/secret", "x", 0, 0100644, true});
       },
       {},
       {},
       "Unexpected component entry"},
      {"unknown method",
       [](Component& c) {
         c.entries.push_back({"TidewickVoice.app/Contents/packed", "x", 12});
       },
       {},
       {},
       "Unexpected component entry"},
      // libzip refuses the archive as it opens it, before anything is unpacked.
      {"same name twice", [](Component& c) { c.entries.push_back(c.entries.back()); }, {}, {}, "File already exists"},
      {"unpacked one byte over",
       {},
       [](Manifest& m) { m.unpacked_size -= 1; },
       {},
       "Component unpacking exceeds size limit"},
      {"entry larger than it declares",
       [](Component& c) {
         // Per the case name, 100000 bytes are stored under a declared size of 10, and unpacking
         // must stop at the size limit.
         c.entries.push_back(
             {"TidewickVoice.app/Contents/bomb", std::string(100000, 'z'), 8, 0100644, false, std::nullopt, 10});
       },
       {},
       {},
       "Component unpacking exceeds size limit"},
      {"entry shorter than it declares",
       [](Component& c) {
         // Three bytes are stored under a declared size of 8. Raising unpacked_size by 5 keeps the
         // overall limit from tripping first, so the mismatch itself is reported.
         c.entries.push_back({"TidewickVoice.app/Contents/short", "abc", 0, 0100644, false, std::nullopt, 8});
       },
       [](Manifest& m) { m.unpacked_size += 5; },
       {},
       "Zip archive inconsistent"},
      {"wrong CRC",
       [](Component& c) {
         // The stored CRC of 1 disagrees with "abc", which the zip library reports as "CRC error".
         c.entries.push_back({"TidewickVoice.app/Contents/crc", "abc", 0, 0100644, false, 1});
       },
       {},
       {},
       "CRC error"},
      {"model from another source",
       {},
       [&](Manifest& m) {
         // Changes the repository while keeping the revision.
         m.downloads[model].url = std::string(transcription::model_hub()) + "/other/repo/resolve/" +
                                  std::string(transcription::model_revision()) + "/x";
       },
       {},
       "Unexpected model source"},
      {"model at another revision",
       {},
       [&](Manifest& m) {
         // Keeps the repository but changes the revision.
         m.downloads[model].url = std::string(transcription::model_hub()) + "/argmaxinc/whisperkit-coreml/resolve/" +
                                  std::string(40, 'f') + "/x";
       },
       {},
       "Unexpected model source"},
      {"model address climbing out of its revision",
       {},
       [&](Manifest& m) {
         // Uses ".." segments after a valid revision. The next case spells them percent-encoded in
         // mixed case, and both are refused as a source.
         m.downloads[model].url = std::string(transcription::model_hub()) + "/argmaxinc/whisperkit-coreml/resolve/" +
                                  std::string(transcription::model_revision()) + "/../../../other/repo/x";
       },
       {},
       "Unexpected model source"},
      {"model address climbing out in encoded dots",
       {},
       [&](Manifest& m) {
         m.downloads[model].url = std::string(transcription::model_hub()) + "/openai/whisper-tiny/resolve/" +
                                  std::string(transcription::tokenizer_revision()) + "/%2E%2e/%2e%2E/x";
       },
       {},
       "Unexpected model source"},
      {"model place climbing out",
       {},
       [&](Manifest& m) { m.downloads["../evil"] = m.downloads.at(model); },
       {},
       "Unsafe component path"},
      {"model refused",
       {},
       {},
       [&](testkit::MediaServer& s, const Component&, const Manifest&) {
         // A 404 for one model gives a model-specific message, separate from the package's.
         s.route(voicetest::model_path(model), RawReply::status(404));
       },
       "Model download unavailable"},
      {"model one byte long",
       {},
       {},
       [&](testkit::MediaServer& s, const Component& c, const Manifest&) {
         // A model one byte long is caught as too large. One byte short is caught as truncated,
         // unlike the package, whose short download fails on its digest.
         s.route(voicetest::model_path(model), RawReply::ok("application/octet-stream", c.models.at(model) + "x"));
       },
       "Model download exceeds expected size"},
      {"model one byte short",
       {},
       {},
       [&](testkit::MediaServer& s, const Component& c, const Manifest&) {
         const std::string& bytes = c.models.at(model);
         s.route(voicetest::model_path(model),
                 RawReply::ok("application/octet-stream", bytes.substr(0, bytes.size() - 1)));
       },
       "Model download truncated"},
      {"model altered",
       {},
       {},
       [&](testkit::MediaServer& s, const Component& c, const Manifest&) {
         // The altered model keeps its length, so it downloads without complaint and fails only at
         // the final file check.
         std::string bytes = c.models.at(model);
         bytes[0] ^= 1;
         s.route(voicetest::model_path(model), RawReply::ok("application/octet-stream", bytes));
       },
       "Component integrity check failed"},
  };
  // A fresh component is built for each case, and store.serve routes it again, so no edit leaks
  // into the next case.
  for (const Case& c : cases) {
    Component component = Component::standard();
    if (c.edit_component) c.edit_component(component);
    Manifest manifest = component.manifest();
    if (c.edit_manifest) c.edit_manifest(manifest);
    store.serve(component, manifest);
    if (c.edit_server) c.edit_server(store.server(), component, manifest);
    // install must throw exactly this case's message.
    EXPECT_EQ(message_of([&] { transcription::install(manifest); }), c.expected) << c.name;
    // No component folder may remain after the failure.
    EXPECT_TRUE(voicetest::names_in(components()).empty()) << c.name;
  }
}

// Codesign reports another team. Only one request is made, so the signature is checked after the
// package is unpacked and before any model is fetched.
TEST_F(Install, RefusesAHelperAppSignedByAnotherTeam) {
  voicetest::FakeCodesign other("TeamIdentifier=OTHERTEAM1\n");
  testkit::ScopedEnv other_seam("TIDEWICK_TEST_CODESIGN", other.path().string());
  const Component component = Component::standard();
  const Manifest manifest = component.manifest();
  store.serve(component, manifest);
  EXPECT_EQ(message_of([&] { transcription::install(manifest); }), "Transcription signer is invalid");
  EXPECT_TRUE(voicetest::names_in(components()).empty());
  EXPECT_EQ(store.server().requests().size(), 1u);  // stopped before the model downloads
}

// An empty folder already at the target counts as installed. install runs the file check, fails on
// the first missing file, sends no request and leaves the folder in place.
TEST_F(Install, AnExistingDamagedComponentFailsWithoutDownloading) {
  const Component component = Component::standard();
  const Manifest manifest = component.manifest();
  store.serve(component, manifest);
  const fs::path target = transcription::component_of(manifest);
  fs::create_directories(target);
  EXPECT_EQ(message_of([&] { transcription::install(manifest); }), "No such file or directory");
  EXPECT_TRUE(store.server().requests().empty());
  EXPECT_EQ(voicetest::names_in(components()), std::vector<std::string>{target.filename().string()});
}

// codesign.copy_on_call places a complete component at the target during the fourth codesign call.
// install then finds the target taken, accepts it because it passes verify_files, and leaves a
// single folder.
TEST_F(Install, LosingTheRaceToAnotherInstallationAcceptsItsComponentOnlyWhenItPassesTheChecks) {
  const Component component = Component::standard();
  const Manifest manifest = component.manifest();
  store.serve(component, manifest);
  const fs::path target = transcription::component_of(manifest);
  // The other installation finishes while this one checks its signature the last time.
  codesign.copy_on_call(4, target);
  transcription::install(manifest);
  EXPECT_NO_THROW(transcription::verify_files(target, manifest));
  EXPECT_EQ(voicetest::names_in(components()), std::vector<std::string>{target.filename().string()});

  // A finished rival whose files are damaged is not accepted.
  fs::remove_all(components());
  // A new recorder copies at its second call, before the models arrive. That leaves a rival
  // without the model files, and install refuses it with the file system error.
  voicetest::FakeCodesign racer;
  testkit::ScopedEnv racer_seam("TIDEWICK_TEST_CODESIGN", racer.path().string());
  racer.copy_on_call(2, target);  // after unpacking, before the models arrive
  EXPECT_EQ(message_of([&] { transcription::install(manifest); }), "No such file or directory");
}

}  // namespace
