// Shared pieces of the voice transcription tests: a component package built
// here (a fake whisperkit-cli that writes its report as the environment
// says), a fake codesign, the local object store and model hub, and an app
// bundle of the built agent with a manifest of the test's choosing.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/transcription/transcription.hpp"
#include "testing/media_server.hpp"
#include "testing/process.hpp"
#include "testing/signing.hpp"
#include "testing/zip_writer.hpp"

namespace voicetest {

// The fake whisperkit-cli reads these: FAKE_WHISPER_ARGS (file that receives
// its arguments, one per line), FAKE_WHISPER_REPORT (report text written to
// the report directory; none written when unset), FAKE_WHISPER_REPORT_NAME
// (the report's file name instead of the audio name without its extension),
// FAKE_WHISPER_EXIT (exit status).
inline constexpr const char* kFakeWhisper = R"(#!/bin/sh
if [ -n "$FAKE_WHISPER_ARGS" ]; then for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_WHISPER_ARGS"; fi
audio=; report=
while [ $# -gt 0 ]; do
  case "$1" in --audio-path) audio=$2; shift;; --report-path) report=$2; shift;; esac
  shift
done
name=${audio##*/}; stem=${name%.*}; [ -z "$stem" ] && stem=$name
if [ -n "$FAKE_WHISPER_REPORT_NAME" ]; then stem=${FAKE_WHISPER_REPORT_NAME%.json}; fi
if [ -n "${FAKE_WHISPER_REPORT+set}" ]; then printf '%s' "$FAKE_WHISPER_REPORT" > "$report/$stem.json"; fi
exit "${FAKE_WHISPER_EXIT:-0}"
)";

// The package's entries and the model files, from which the manifest follows.
struct Component {
  std::vector<testkit::ZipEntry> entries;
  std::map<std::string, std::string> models;  // place in the component -> bytes

  // A working component: the helper app with its program and a notice, a
  // model file and a tokenizer file, the helper app signed by `signer`.
  static Component standard(testkit::Signer signer = testkit::Signer::maker);

  // Signs the helper app as installation leaves it (the program 0700, every
  // other file 0600) and puts its signature records among the entries in
  // place of earlier ones.
  void sign(testkit::Signer signer);

  std::string package() const { return testkit::zip_archive(entries); }
  // Digests of every file, pinned model URLs, sizes as they are and
  // unpacked_size exactly the unpacked bytes.
  transcription::Manifest manifest() const;
};

// The URL path of a model file at the pinned source.
std::string model_path(const std::string& place);
// The server's target for a full URL of the configured base.
std::string target_of(const std::string& url);

// The object store and model hub on a loopback port of its own.
class Store {
 public:
  // Serves on a free port and points the seams of the package base and the
  // model hub at it (this process and the programs it starts).
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  testkit::MediaServer& server() { return *server_; }
  // Serves the package and the model files of `component` at the manifest's addresses.
  void serve(const Component& component, const transcription::Manifest& manifest);

 private:
  std::unique_ptr<testkit::MediaServer> server_;
};

// Asks FakeCodesign to hand every call on to `real` after recording it.
struct RecordingOf {
  std::filesystem::path real;
};

// A codesign stand-in: "--verify" exits with `verify_exit`, "-dv" writes
// `details` to standard error. Every call's arguments go to calls().
class FakeCodesign {
 public:
  explicit FakeCodesign(const std::string& details = "Identifier=com.corviworks.tidewick.voice\nTeamIdentifier=" +
                                                     std::string(transcription::team_identifier()) + "\n",
                        int verify_exit = 0);
  // Records each call, then runs the real checker with the same arguments, so
  // a test counts the agent's checks while the signatures are really checked.
  explicit FakeCodesign(const RecordingOf& recording);
  const std::filesystem::path& path() const { return program_; }
  std::vector<std::string> calls() const;
  // On its `call`-th run (counting from 1) it first copies the folder it was
  // asked about ("ready", the parent of the helper app) to `destination`.
  void copy_on_call(int call, const std::filesystem::path& destination);

 private:
  testkit::TempDir dir_;
  std::filesystem::path program_;
};

// The manifest as the packaging commands write it.
std::string manifest_json(const transcription::Manifest& manifest);

// Tidewick.app/Contents/{MacOS/TidewickAgent, Resources/, Helpers/} in a
// temporary folder, the programs links to the built agent and signature stand-in.
class Bundle {
 public:
  Bundle();
  std::filesystem::path agent() const { return root_.path() / "Tidewick.app/Contents/MacOS/TidewickAgent"; }
  void write_manifest(const transcription::Manifest& manifest) const;

 private:
  testkit::TempDir root_;
};

// Lists a folder's entries by name (empty for a missing folder).
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace voicetest

namespace voicetest {

// Writes (or, with none, removes) the manifest beside the running test
// program, where the agent's code looks for the app's manifest.
void set_own_manifest(const std::optional<transcription::Manifest>& manifest);

}  // namespace voicetest
