// Producing the voice component manifest from a local model hub stand-in
// (`transcription prepare` and `bind-runtime`), and installing the result.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/src/transcription/transcription.hpp"
#include "agent/tests/transcription/voice_fixture.hpp"
#include "agent/voice_notices.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::expect_failure;
using testkit::expect_output;
using testkit::message_of;
using testkit::RawReply;
using tidewick::Json;
using transcription::Manifest;

const std::string kCoreml = "argmaxinc/whisperkit-coreml";
const std::string kTokenizer = "openai/whisper-tiny";

// Any repository other than kCoreml maps to the tokenizer's pinned revision, so the two constants
// are the only meaningful inputs.
std::string revision_of(const std::string& repository) {
  return std::string(repository == kCoreml ? transcription::model_revision() : transcription::tokenizer_revision());
}

// For kTokenizer this gives "/api/models/openai/whisper-tiny/revision/<tokenizer
// revision>?blobs=true", the route Hub::serve answers with the listing JSON.
std::string listing_target(const std::string& repository) {
  return "/api/models/" + repository + "/revision/" + revision_of(repository) + "?blobs=true";
}

// Where the hub serves a file; `encoded` is the name as it appears in the URL.
std::string file_target(const std::string& repository, const std::string& encoded) {
  // For example, file_target(kTokenizer, "vocab.json") gives
  // "/openai/whisper-tiny/resolve/<tokenizer revision>/vocab.json". An empty `encoded` yields the
  // prefix ending in "/", which the hostile-names test uses as the pinned folder.
  return "/" + repository + "/resolve/" + revision_of(repository) + "/" + encoded;
}

std::string sha(std::string_view bytes) { return crypto::sha256_hex(bytes); }

void write_file(const fs::path& path, const std::string& bytes) {
  // Binary mode and truncation write the bytes exactly and replace any earlier content, so tests
  // can rewrite the executable or manifest in place.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The two pinned sources as the hub lists them, and the bytes it serves.
struct Hub {
  // One servable file: `repository` and `name` match the listing entry, `bytes` are what the route
  // returns, and `encoded` picks the route's path.
  struct File {
    std::string repository;
    std::string name;
    std::string bytes;
    std::string encoded;  // the URL's form of the name, when it differs
  };
  Json coreml;
  Json tokenizer;
  std::vector<File> files;

  // Ten files across both repositories, of which expected_model_manifest fetches only six;
  // ".gitattributes", the base model's config, "model.safetensors" and "tokenizer/vocab.json" are
  // listed but must be skipped by `prepare`.
  static Hub standard() {
    Hub hub;
    hub.coreml = {{"sha", revision_of(kCoreml)}, {"siblings", Json::array()}};
    hub.tokenizer = {{"sha", revision_of(kTokenizer)}, {"siblings", Json::array()}};
    hub.add(kCoreml, "README.md", "# WhisperKit models\n", false);
    hub.add(kCoreml, ".gitattributes", "*.bin filter=lfs\n", false);
    // A 5000-byte LFS file, so its listing carries a sha256; the failure cases serve 4999, 5001 or
    // altered bytes against this entry.
    hub.add(kCoreml, "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin", std::string(5000, 'w'), true);
    hub.add(kCoreml, "openai_whisper-tiny/config.json", "{\"n\":4}", false);
    hub.add(kCoreml, "openai_whisper-base/config.json", "{\"n\":6}", false);
    hub.add(kTokenizer, "README.md", "# Whisper\n", false);
    hub.add(kTokenizer, "vocab.json", "{\"a\":1}", false);
    hub.add(kTokenizer, "tokenizer.json", std::string(700, 't'), true);
    hub.add(kTokenizer, "model.safetensors", "weights", true);
    hub.add(kTokenizer, "tokenizer/vocab.json", "{}", false);
    return hub;
  }

  // Anything but kCoreml selects the tokenizer listing, mirroring revision_of.
  Json& listing(const std::string& repository) { return repository == kCoreml ? coreml : tokenizer; }

  // Keeps the listing and the served bytes in step: the entry's size is always bytes.size(), and
  // an LFS entry also carries the sha256 of exactly those bytes.
  void add(const std::string& repository, const std::string& name, const std::string& bytes, bool lfs,
           const std::string& encoded = {}) {
    Json entry = {{"rfilename", name}, {"size", bytes.size()}};
    if (lfs) entry["lfs"] = {{"sha256", sha(bytes)}, {"size", bytes.size()}, {"pointerSize", 134}};
    listing(repository)["siblings"].push_back(entry);
    // An empty `encoded` falls back to the plain name, so the file is routed under its listed
    // name.
    files.push_back({repository, name, bytes, encoded.empty() ? name : encoded});
  }

  // The listed entry of a file by name.
  Json& entry(const std::string& repository, const std::string& name) {
    // Returns the first matching entry by reference so cases can edit it in place; throwing on no
    // match makes a misspelt name fail the test instead of silently editing nothing.
    for (Json& element : listing(repository)["siblings"]) {
      if (element["rfilename"] == name) return element;
    }
    throw std::runtime_error("no listed file " + name);
  }

  // The failure and hostile-name tests call this repeatedly on one server, relying on a later
  // route for the same target taking the place of the earlier one.
  void serve(testkit::MediaServer& server) const {
    server.route(listing_target(kCoreml), RawReply::ok("application/json", tidewick::compact(coreml)));
    server.route(listing_target(kTokenizer), RawReply::ok("application/json", tidewick::compact(tokenizer)));
    for (const File& file : files) {
      server.route(file_target(file.repository, file.encoded), RawReply::ok("application/octet-stream", file.bytes));
    }
  }
};

// Same lookup as Hub::entry but over the served bytes, keyed by repository and listed name.
const Hub::File& file_named(const Hub& hub, const std::string& repository, const std::string& name) {
  for (const Hub::File& file : hub.files) {
    if (file.repository == repository && file.name == name) return file;
  }
  throw std::runtime_error("no file " + name);
}

// The model manifest `prepare` writes for Hub::standard() and `executable`.
Manifest expected_model_manifest(const Hub& hub, const std::string& executable) {
  // Each tuple is the source repository, the name as listed, and the place the file gets in the
  // component; only these six are expected in the manifest.
  const std::vector<std::tuple<std::string, std::string, std::string>> fetched = {
      {kCoreml, "README.md", "notices/argmaxinc-whisperkit-coreml-README.md"},
      {kCoreml, "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin",
       "model/AudioEncoder.mlmodelc/weights/weight.bin"},
      {kCoreml, "openai_whisper-tiny/config.json", "model/config.json"},
      {kTokenizer, "README.md", "notices/openai-whisper-tiny-README.md"},
      {kTokenizer, "vocab.json", "tokenizer/models/openai/whisper-tiny/vocab.json"},
      {kTokenizer, "tokenizer.json", "tokenizer/models/openai/whisper-tiny/tokenizer.json"},
  };
  Manifest m;
  // The executable and both notices appear under their top-level places; bind-runtime later moves
  // these three entries into the helper app.
  m.files["whisperkit-cli"] = sha(executable);
  m.files["notices/WhisperKit-LICENSE.txt"] = sha(transcription::kWhisperKitNotice);
  m.files["notices/Apache-2.0.txt"] = sha(transcription::kApacheNotice);
  // 1069 matches the kWhisperKitNotice size asserted in the first test; the fetched files' sizes
  // are added below.
  m.unpacked_size = executable.size() + 1069 + 11358;
  for (const auto& [repository, name, place] : fetched) {
    const std::string& bytes = file_named(hub, repository, name).bytes;
    m.files[place] = sha(bytes);
    // None of these six names needs encoding, so the URL uses the plain name; for weight.bin this
    // adds 5000 to unpacked_size.
    m.downloads[place] = {std::string(transcription::model_hub()) + file_target(repository, name), bytes.size()};
    m.unpacked_size += bytes.size();
  }
  return m;
}

class Packaging : public ::testing::Test {
 protected:
  // The fake program is written, then signed by the maker so the real checker would accept it,
  // then the standard hub is served.
  void SetUp() override {
    write_file(executable(), voicetest::kFakeWhisper);
    testkit::sign(executable(), testkit::Signer::maker);
    hub.serve(store.server());
  }
  fs::path executable() const { return dir.path() / "signed-whisperkit-cli"; }
  fs::path output() const { return dir.path() / "out"; }
  // Runs `prepare` in-process and returns its JSON result, throwing on failure; message_of turns
  // that into the expected message.
  Json prepare() const { return transcription::execute({"prepare", executable().string(), output().string()}); }
  // The targets of the requests the hub received, from the `from`-th on.
  std::vector<std::string> requested(std::size_t from = 0) const {
    std::vector<std::string> out;
    const std::vector<testkit::ReceivedHead> heads = store.server().requests();
    // A `from` at or beyond the request count yields an empty list.
    for (std::size_t i = from; i < heads.size(); ++i) out.push_back(heads[i].target);
    return out;
  }

  testkit::TempDir dir;
  // The real stand-in checks the maker's signature; the recorder counts its runs.
  voicetest::FakeCodesign codesign{voicetest::RecordingOf{testkit::codesign_program()}};
  // Members are built in declaration order, so `codesign` exists before the seam reads its path;
  // the variable stays set for the fixture's lifetime.
  testkit::ScopedEnv seam{"TIDEWICK_TEST_CODESIGN", codesign.path().string()};
  // Mutable so the const helpers requested() and prepare() can reach store.server().
  mutable voicetest::Store store;
  Hub hub = Hub::standard();
};

// Pins the two notice texts: the WhisperKit licence by size and first line, the Apache text by
// comparing with the system's common-licenses copy.
TEST_F(Packaging, NoticesAreTheRuntimeLicenceAndDebiansApacheText) {
  EXPECT_EQ(transcription::kWhisperKitNotice.size(), 1069u);
  EXPECT_TRUE(transcription::kWhisperKitNotice.starts_with("MIT License\n"));
  EXPECT_EQ(transcription::kApacheNotice, tidewick::read_file("/usr/share/common-licenses/Apache-2.0"));
}

TEST_F(Packaging, PrepareThenBindThenInstallAndTranscribe) {
  testkit::AgentHarness harness;
  // The harness starts a separate process, so the seam must also go into its environment, not only
  // this process's.
  harness.env["TIDEWICK_TEST_CODESIGN"] = codesign.path().string();
  const Manifest model = expected_model_manifest(hub, voicetest::kFakeWhisper);

  const testkit::RunResult prepared =
      harness.run({"transcription", "prepare", executable().string(), output().string()});
  // Standard output is the compact form of the manifest, while the written file must equal
  // manifest_json(model) byte for byte.
  expect_output(prepared, tidewick::compact(tidewick::parse_json(voicetest::manifest_json(model))));
  const fs::path model_file = output() / "voice-component.json";
  EXPECT_EQ(tidewick::read_file(model_file), voicetest::manifest_json(model));
  EXPECT_EQ(voicetest::names_in(output()), std::vector<std::string>{"voice-component.json"});
  // Only the manifest is left in the output folder, and the folder is owner-only (0700).
  EXPECT_EQ(testkit::mode_of(output()), 0700u);
  // Two listings, then each used file once; skipped files are never fetched.
  EXPECT_EQ(requested().size(), 2 + model.downloads.size());
  // Exactly two checker runs, in this order: a strict verification, then a detailed display of the
  // signature.
  EXPECT_EQ(codesign.calls(), (std::vector<std::string>{"--verify --strict " + executable().string(),
                                                        "-dv --verbose=4 " + executable().string()}));

  // The runtime archive, assembled outside the agent with the same notices and
  // signed by the maker as a release is.
  const std::string notices = "TidewickVoice.app/Contents/Resources/notices/";
  voicetest::Component runtime;
  // The program entry carries mode 0100755, a regular file with rwxr-xr-x permissions; the notices
  // are the same texts `prepare` hashed.
  runtime.entries = {
      {std::string(transcription::kProgram), voicetest::kFakeWhisper, 8, 0100755},
      {notices + "WhisperKit-LICENSE.txt", std::string(transcription::kWhisperKitNotice), 8},
      {notices + "Apache-2.0.txt", std::string(transcription::kApacheNotice), 8},
  };
  runtime.sign(testkit::Signer::maker);
  const std::string package = runtime.package();
  const fs::path archive = dir.path() / "runtime.zip";
  write_file(archive, package);
  voicetest::Bundle bundle;
  // The shipped manifest goes into the bundle's Resources folder, two levels above the agent
  // binary's own path.
  const fs::path shipped = bundle.agent().parent_path().parent_path() / "Resources/voice-component.json";
  expect_output(harness.run({"transcription", "bind-runtime", model_file.string(), archive.string(),
                             executable().string(), shipped.string()}),
                R"({"ok":true})");

  // Expected bound manifest: the package's digest, URL and size are added, and the three top-level
  // entries are moved under the helper app's paths with the same digests.
  Manifest bound = model;
  bound.sha256 = sha(package);
  // For example, a package digest D gives package_base() + "voice-D.zip".
  bound.url = std::string(transcription::package_base()) + "voice-" + bound.sha256 + ".zip";
  bound.size = package.size();
  bound.files.erase("whisperkit-cli");
  bound.files.erase("notices/WhisperKit-LICENSE.txt");
  bound.files.erase("notices/Apache-2.0.txt");
  bound.files[std::string(transcription::kProgram)] = sha(voicetest::kFakeWhisper);
  bound.files[notices + "WhisperKit-LICENSE.txt"] = sha(transcription::kWhisperKitNotice);
  bound.files[notices + "Apache-2.0.txt"] = sha(transcription::kApacheNotice);
  EXPECT_EQ(tidewick::read_file(shipped), voicetest::manifest_json(bound));

  // Served at the bound URL so `enable` can download the package the shipped manifest names.
  store.server().route(voicetest::target_of(bound.url), RawReply::ok("application/zip", package));
  // Launches the bundle's own agent rather than harness.run, so the manifest written into the
  // bundle is the one in use.
  const auto run = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {"transcription"};
    args.insert(args.end(), words.begin(), words.end());
    return testkit::run_program(bundle.agent(), args, harness.env);
  };
  expect_output(run({"enable", "fr", "--apply"}), R"({"enabled":true,"language":"fr","ok":true})");
  const fs::path audio = harness.root() / "memo.m4a";
  write_file(audio, "sound");
  // Sets what the fake program reports, so the transcribe output can be checked exactly.
  harness.env["FAKE_WHISPER_REPORT"] = R"({"text":"Bonjour"})";
  expect_output(run({"transcribe", audio.string()}), R"({"text":"Bonjour"})");
}

// Each case starts from a fresh standard hub, applies its edits, and must fail with its exact
// message while the earlier manifest stays untouched.
TEST_F(Packaging, EveryFailureLeavesOnlyTheOutputFolderAndItsEarlierManifest) {
  struct Case {
    std::string name;
    std::function<void(Hub&)> edit_hub;
    std::function<void(testkit::MediaServer&)> edit_server;
    std::string expected;
  };
  const std::string weights = "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin";
  // Overrides one file's route after serve(), leaving its listing size and sha256 unchanged, so
  // the served bytes disagree with the listing.
  const auto serve_bytes = [](const std::string& repository, const std::string& name, const std::string& bytes) {
    return [=](testkit::MediaServer& s) {
      s.route(file_target(repository, name), RawReply::ok("application/octet-stream", bytes));
    };
  };
  const std::vector<Case> cases = {
      {"listing refused",
       {},
       [](testkit::MediaServer& s) { s.route(listing_target(kTokenizer), RawReply::status(404)); },
       "Vendor model manifest unavailable"},
      {"no revision", [](Hub& h) { h.coreml.erase("sha"); }, {}, "Vendor model revision changed"},
      {"listing not an object", [](Hub& h) { h.tokenizer = Json::array(); }, {}, "Vendor model revision changed"},
      {"no file list", [](Hub& h) { h.coreml.erase("siblings"); }, {}, "Vendor model files missing"},
      {"file list not a list",
       [](Hub& h) { h.tokenizer["siblings"] = Json::object(); },
       {},
       "Vendor model files missing"},
      {"entry without a name",
       [](Hub& h) { h.tokenizer["siblings"].push_back(Json::object()); },
       {},
       "Vendor model filename missing"},
      {"entry whose name is a number",
       [](Hub& h) {
         // A numeric rfilename must be refused like a missing one.
         h.coreml["siblings"].push_back({{"rfilename", 7}});
       },
       {},
       "Vendor model filename missing"},
      {"entry not an object",
       [](Hub& h) { h.coreml["siblings"].push_back("README.md"); },
       {},
       "Vendor model filename missing"},
      {"file refused",
       {},
       [](testkit::MediaServer& s) { s.route(file_target(kTokenizer, "vocab.json"), RawReply::status(403)); },
       "Vendor model download failed"},
      {"no size", [&](Hub& h) { h.entry(kCoreml, weights).erase("size"); }, {}, "Vendor model size missing"},
      {"negative size",
       [](Hub& h) { h.entry(kTokenizer, "vocab.json")["size"] = -1; },
       {},
       "Vendor model size missing"},
      {"size as text",
       [](Hub& h) { h.entry(kTokenizer, "vocab.json")["size"] = "7"; },
       {},
       "Vendor model size missing"},
      {"file one byte long", {}, serve_bytes(kCoreml, weights, std::string(5001, 'w')), "Vendor file size exceeded"},
      {"file one byte short", {}, serve_bytes(kCoreml, weights, std::string(4999, 'w')), "Vendor file truncated"},
      {"file altered", {}, serve_bytes(kCoreml, weights, std::string(5000, 'x')), "Vendor model checksum mismatch"},
      {"tokenizer file altered",
       {},
       serve_bytes(kTokenizer, "tokenizer.json", std::string(700, 'u')),
       "Vendor model checksum mismatch"},
      {"name climbing out of the model folder",
       [](Hub& h) { h.add(kCoreml, "openai_whisper-tiny/../../x", "x", false); },
       {},
       "Unsafe component path"},
      // Its place is the model folder itself, which already holds files.
      {"name that is the model folder alone",
       [](Hub& h) { h.add(kCoreml, "openai_whisper-tiny/", "x", false); },
       {},
       "Is a directory"},
  };
  fs::create_directories(output());
  // A prior manifest with known content; each failing case must leave it as is and add nothing
  // beside it.
  write_file(output() / "voice-component.json", "earlier");
  for (const Case& c : cases) {
    // Rebuilt each iteration so edits from one case never carry into the next.
    Hub edited = Hub::standard();
    if (c.edit_hub) c.edit_hub(edited);
    edited.serve(store.server());
    if (c.edit_server) c.edit_server(store.server());
    // Streaming the case name makes a failing expectation identify which case broke.
    EXPECT_EQ(message_of([&] { prepare(); }), c.expected) << c.name;
    EXPECT_EQ(voicetest::names_in(output()), std::vector<std::string>{"voice-component.json"}) << c.name;
    EXPECT_EQ(tidewick::read_file(output() / "voice-component.json"), "earlier") << c.name;
  }
}

TEST_F(Packaging, AMovedRevisionStopsBeforeAnyOfItsFilesIsFetched) {
  // Forty characters, but not the pinned revision, so the coreml listing no longer matches.
  hub.coreml["sha"] = std::string(40, 'a');
  hub.serve(store.server());
  EXPECT_EQ(message_of([&] { prepare(); }), "Vendor model revision changed");
  // Only the coreml listing was requested: the revision is checked before the tokenizer listing or
  // any file is fetched.
  EXPECT_EQ(requested(0), std::vector<std::string>{listing_target(kCoreml)});

  // The second source moved: the first was fetched, nothing of the second.
  const std::size_t mark = store.server().requests().size();
  Hub second = Hub::standard();
  second.tokenizer["sha"] = std::string(40, 'b');
  second.serve(store.server());
  EXPECT_EQ(message_of([&] { prepare(); }), "Vendor model revision changed");
  const std::vector<std::string> targets = requested(mark);
  EXPECT_EQ(targets.size(), 2 + 3u);  // both listings, the three used files of the first source
  // Nothing under the tokenizer repository's file path was requested.
  for (const std::string& target : targets) EXPECT_FALSE(target.starts_with("/" + kTokenizer + "/")) << target;
}

TEST_F(Packaging, HostileNamesStayBelowThePinnedRevision) {
  // Each name is an ordinary path in the component, and reaches the hub only
  // percent-encoded below the pinned model folder.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"openai_whisper-tiny/..%2F..%2F..%2Fother", "openai_whisper-tiny/..%252F..%252F..%252Fother"},
      {"openai_whisper-tiny/%2e%2e/%2e%2e/%2e%2e/x", "openai_whisper-tiny/%252e%252e/%252e%252e/%252e%252e/x"},
      {"openai_whisper-tiny/a?b=/../../c", ""},
      {"openai_whisper-tiny/b#frag", "openai_whisper-tiny/b%23frag"},
      {"openai_whisper-tiny/c\\..\\..\\d", "openai_whisper-tiny/c%5C..%5C..%5Cd"},
      {"openai_whisper-tiny/sp ace", "openai_whisper-tiny/sp%20ace"},
  };
  // The prefix every coreml file request must start with, ending in "/" after the pinned revision.
  const std::string pinned = file_target(kCoreml, "");
  for (const auto& [name, encoded] : names) {
    const std::size_t mark = store.server().requests().size();
    Hub edited = Hub::standard();
    // Cases with an empty encoded form are routed under the raw name, though they are expected to
    // be refused before any request for them.
    edited.add(kCoreml, name, "hostile", false, encoded.empty() ? name : encoded);
    edited.serve(store.server());
    const std::string result = message_of([&] { prepare(); });
    // Every request must be a listing or fall under one of the two pinned file prefixes, whatever
    // the name contains.
    for (const std::string& target : requested(mark)) {
      EXPECT_TRUE(target.starts_with("/api/models/") || target.starts_with(pinned) ||
                  target.starts_with(file_target(kTokenizer, "")))
          << name << " fetched " << target;
    }
    if (encoded.empty()) {  // a ".." component: refused before any request for it
      EXPECT_EQ(result, "Unsafe component path") << name;
      continue;
    }
    // message_of yields "(no error)" when nothing was thrown, so these names must be accepted.
    EXPECT_EQ(result, "(no error)") << name;
    const Manifest written = Manifest::parse(tidewick::read_file(output() / "voice-component.json"));
    // substr(20) drops the 20-character "openai_whisper-tiny/", so "openai_whisper-tiny/sp ace"
    // becomes "model/sp ace".
    const std::string place = "model/" + name.substr(20);
    ASSERT_TRUE(written.downloads.contains(place)) << name;
    // The URL carries the encoded form; a "%" already in the name is itself encoded, so "%2F"
    // reaches the hub as "%252F".
    EXPECT_EQ(written.downloads.at(place).url, std::string(transcription::model_hub()) + file_target(kCoreml, encoded));
    EXPECT_EQ(written.files.at(place), sha("hostile"));
  }
}

TEST_F(Packaging, PrepareArgumentsAndExecutable) {
  // Arguments are checked in order, so each missing one gets its own message.
  EXPECT_EQ(message_of([] { transcription::execute({"prepare"}); }), "Signed WhisperKit executable required");
  EXPECT_EQ(message_of([&] {
              transcription::execute({"prepare", executable().string()});
            }),
            "Output directory required");
  EXPECT_EQ(message_of([&] {
              transcription::execute({"prepare", (dir.path() / "none").string(), output().string()});
            }),
            "No such file or directory");
  // None of the argument errors creates the output folder or runs the checker.
  EXPECT_EQ(voicetest::names_in(output()), std::vector<std::string>{});
  EXPECT_TRUE(codesign.calls().empty());

  // A checker reporting a different team identifier makes `prepare` refuse the signer before any
  // hub request or output.
  voicetest::FakeCodesign other("TeamIdentifier=OTHERTEAM1\n");
  testkit::ScopedEnv other_seam("TIDEWICK_TEST_CODESIGN", other.path().string());
  EXPECT_EQ(message_of([&] { prepare(); }), "Transcription signer is invalid");
  EXPECT_TRUE(requested().empty());
  EXPECT_EQ(voicetest::names_in(output()), std::vector<std::string>{});
}

TEST_F(Packaging, PrepareChecksTheExecutablesSignatureWithTheBundlesChecker) {
  // Unsetting the seam makes `prepare` use the bundle's own signature checker.
  testkit::ScopedEnv no_fake("TIDEWICK_TEST_CODESIGN", std::nullopt);
  testkit::sign(executable(), testkit::Signer::other_team);
  // A foreign team's signature fails in the checker itself, before any hub request or output.
  EXPECT_EQ(message_of([&] { prepare(); }), "Helper failed");
  EXPECT_TRUE(requested().empty());
  EXPECT_EQ(voicetest::names_in(output()), std::vector<std::string>{});

  testkit::sign(executable(), testkit::Signer::maker);
  const Manifest model = expected_model_manifest(hub, voicetest::kFakeWhisper);
  // After re-signing by the maker the same call succeeds and returns the manifest expected for the
  // standard hub.
  EXPECT_EQ(prepare(), tidewick::parse_json(voicetest::manifest_json(model)));
  EXPECT_EQ(voicetest::names_in(output()), std::vector<std::string>{"voice-component.json"});
}

TEST_F(Packaging, BindRuntime) {
  const std::string url = std::string(transcription::model_hub()) + file_target(kCoreml, "openai_whisper-tiny/a");
  Manifest model;
  // Placeholder digests: only model/a has a files entry, while both model/a and model/b have
  // downloads.
  model.files = {{"whisperkit-cli", std::string(64, '1')}, {"model/a", std::string(64, '2')}};
  // These download sizes, 10 and 32, feed the bound unpacked size.
  model.downloads = {{"model/a", {url, 10}}, {"model/b", {url, 32}}};
  const fs::path model_file = dir.path() / "model.json";
  write_file(model_file, voicetest::manifest_json(model));
  const fs::path archive = dir.path() / "runtime.zip";
  // The archive is only hashed and measured: these 17 bytes give its digest and size.
  write_file(archive, "not examined here");
  // The "bound" folder does not exist yet; the successful bind must create it.
  const fs::path bound = dir.path() / "bound/voice-component.json";
  const auto bind = [&](const fs::path& from) {
    return transcription::execute(
        {"bind-runtime", from.string(), archive.string(), executable().string(), bound.string()});
  };

  // Without notice entries the notices' bytes still count.
  EXPECT_EQ(bind(model_file), Json({{"ok", true}}));
  const Manifest first = Manifest::parse(tidewick::read_file(bound));
  EXPECT_EQ(first.sha256, sha("not examined here"));
  EXPECT_EQ(first.url, std::string(transcription::package_base()) + "voice-" + first.sha256 + ".zip");
  EXPECT_EQ(first.size, 17u);
  // The placeholder whisperkit-cli entry contributes nothing; 12427 is the sum of 1069 and 11358
  // used in expected_model_manifest.
  EXPECT_EQ(first.unpacked_size, 10 + 32 + std::string_view(voicetest::kFakeWhisper).size() + 12427);
  const std::map<std::string, std::string> files = {
      {"model/a", std::string(64, '2')}, {std::string(transcription::kProgram), sha(voicetest::kFakeWhisper)}};
  // model/a is kept, whisperkit-cli is replaced by kProgram with the executable's real digest, and
  // no notice entries appear because the input had none.
  EXPECT_EQ(first.files, files);

  // Again on its own output with another executable: only its digest changes.
  write_file(executable(), "#!/bin/sh\nexit 0\n");
  // Binding its own output again must be stable apart from the program entry.
  fs::copy_file(bound, model_file, fs::copy_options::overwrite_existing);
  bind(model_file);
  const Manifest second = Manifest::parse(tidewick::read_file(bound));
  std::map<std::string, std::string> changed = files;
  changed[std::string(transcription::kProgram)] = sha("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(second.files, changed);
  // 17 is the length of the new script "#!/bin/sh\nexit 0\n".
  EXPECT_EQ(second.unpacked_size, 10 + 32 + 17 + 12427);

  const std::string m = model_file.string();
  const std::string a = archive.string();
  const std::string e = executable().string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"bind-runtime"}, "Model manifest required"},
      {{"bind-runtime", m}, "Runtime archive required"},
      {{"bind-runtime", m, a}, "Runtime executable required"},
      {{"bind-runtime", m, a, e}, "Output manifest required"},
      {{"bind-runtime", (dir.path() / "none.json").string(), a, e, bound.string()}, "No such file or directory"},
      {{"bind-runtime", m, (dir.path() / "none.zip").string(), e, bound.string()}, "No such file or directory"},
      {{"bind-runtime", archive.string(), a, e, bound.string()},
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid "
       "literal; last read: 'no'"},
      {{"bind-runtime", executable().string() + ".json", a, e, bound.string()}, "missing field `url`"},
  };
  // A parseable manifest lacking "url", placed beside the executable, drives the last case; it is
  // written before the loop runs.
  write_file(executable().string() + ".json", R"({"sha256":"","size":0,"unpacked_size":0,"files":{},"downloads":{}})");
  for (const auto& [args, expected] : errors) {
    EXPECT_EQ(message_of([&] { transcription::execute(args); }), expected) << args.size();
  }
}

}  // namespace
