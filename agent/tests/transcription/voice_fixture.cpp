#include "agent/tests/transcription/voice_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "agent/src/url.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"

namespace voicetest {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

Component Component::standard(testkit::Signer signer) {
  Component c;
  c.entries = {
      {"TidewickVoice.app/", "", 0, 040755},
      {"TidewickVoice.app/Contents/", "", 0, 040755},
      {std::string(transcription::kProgram), kFakeWhisper, 8, 0100755},
      {"TidewickVoice.app/Contents/Resources/notices/LICENSE.txt", std::string(3000, 'L'), 8, 0100644},
      {"TidewickVoice.app/Contents/Info.plist", "<plist/>", 0, 0},
  };
  c.models = {{"model/AudioEncoder.bin", std::string(5000, 'm')},
              {"tokenizer/models/openai/whisper-tiny/vocab.json", "{\"a\":1}"}};
  c.sign(signer);
  return c;
}

void Component::sign(testkit::Signer signer) {
  const std::string app = "TidewickVoice.app/";
  const std::string records = app + "Contents/_CodeSignature/";
  std::erase_if(entries, [&](const testkit::ZipEntry& entry) { return entry.name.starts_with(records); });
  testkit::TempDir dir;
  for (const testkit::ZipEntry& entry : entries) {
    if (!entry.name.starts_with(app) || entry.name.ends_with('/')) continue;
    const fs::path place = dir.path() / entry.name;
    fs::create_directories(place.parent_path());
    write_text(place, entry.data);
    fs::permissions(place, entry.name == transcription::kProgram ? fs::perms(0700) : fs::perms(0600));
  }
  testkit::sign(dir.path() / "TidewickVoice.app", signer);
  for (const std::string name : {"manifest.json", "signature"}) {
    entries.push_back({records + name, tidewick::read_file(dir.path() / records / name), 8});
  }
}

std::string model_path(const std::string& place) {
  if (place.starts_with("tokenizer/")) {
    return "/openai/whisper-tiny/resolve/" + std::string(transcription::tokenizer_revision()) + "/" +
           place.substr(place.rfind('/') + 1);
  }
  return "/argmaxinc/whisperkit-coreml/resolve/" + std::string(transcription::model_revision()) +
         "/openai_whisper-tiny/" + place.substr(place.find('/') + 1);
}

std::string target_of(const std::string& url) {
  const url::Handle handle = url::parse_handle(url);
  return url::part(handle.get(), CURLUPART_PATH).value_or("");
}

transcription::Manifest Component::manifest() const {
  transcription::Manifest m;
  const std::string bytes = package();
  m.sha256 = crypto::sha256_hex(bytes);
  m.url = std::string(transcription::package_base()) + "voice-" + m.sha256 + ".zip";
  m.size = bytes.size();
  for (const testkit::ZipEntry& entry : entries) {
    if (entry.name.ends_with('/')) continue;
    m.files[entry.name] = crypto::sha256_hex(entry.data);
    m.unpacked_size += entry.data.size();
  }
  for (const auto& [place, data] : models) {
    m.files[place] = crypto::sha256_hex(data);
    m.downloads[place] =
        transcription::Download{std::string(transcription::model_hub()) + model_path(place), data.size()};
  }
  return m;
}

Store::Store() : server_(std::make_unique<testkit::MediaServer>("127.0.0.1", 0, "server")) {
  // The agent in this process and every one it starts find the store here.
  const std::string origin = "https://127.0.0.1:" + std::to_string(server_->port());
  ::setenv("TIDEWICK_TEST_VOICE_PACKAGE_BASE", (origin + "/components/").c_str(), 1);
  ::setenv("TIDEWICK_TEST_MODEL_HUB", origin.c_str(), 1);
}

Store::~Store() {
  ::unsetenv("TIDEWICK_TEST_VOICE_PACKAGE_BASE");
  ::unsetenv("TIDEWICK_TEST_MODEL_HUB");
}

void Store::serve(const Component& component, const transcription::Manifest& manifest) {
  server_->route(target_of(manifest.url), testkit::RawReply::ok("application/zip", component.package()));
  for (const auto& [place, data] : component.models) {
    server_->route(model_path(place), testkit::RawReply::ok("application/octet-stream", data));
  }
}

FakeCodesign::FakeCodesign(const std::string& details, int verify_exit) : program_(dir_.path() / "codesign") {
  write_text(program_.string() + ".details", details);
  write_text(program_,
             "#!/bin/sh\n"
             "self=\"$0\"\n"
             "printf '%s\\n' \"$*\" >> \"$self.calls\"\n"
             "count=$(wc -l < \"$self.calls\")\n"
             "if [ -f \"$self.copy.$count\" ]; then\n"
             "  for item; do :; done\n"
             "  cp -a \"$(dirname \"$item\")\" \"$(cat \"$self.copy.$count\")\"\n"
             "fi\n"
             "if [ -f \"$self.real\" ]; then exec \"$(cat \"$self.real\")\" \"$@\"; fi\n"
             "case \"$1\" in --verify) exit " +
                 std::to_string(verify_exit) +
                 ";; -dv) cat \"$self.details\" >&2;; esac\n"
                 "exit 0\n");
  fs::permissions(program_, fs::perms::owner_all);
}

FakeCodesign::FakeCodesign(const RecordingOf& recording) : FakeCodesign() {
  write_text(program_.string() + ".real", recording.real.string());
}

std::vector<std::string> FakeCodesign::calls() const {
  std::vector<std::string> out;
  std::ifstream file(program_.string() + ".calls");
  for (std::string line; std::getline(file, line);) out.push_back(line);
  return out;
}

void FakeCodesign::copy_on_call(int call, const fs::path& destination) {
  write_text(program_.string() + ".copy." + std::to_string(call), destination.string());
}

std::string manifest_json(const transcription::Manifest& manifest) {
  tidewick::OrderedJson files = tidewick::OrderedJson::object();
  for (const auto& [path, sum] : manifest.files) files[path] = sum;
  tidewick::OrderedJson downloads = tidewick::OrderedJson::object();
  for (const auto& [path, entry] : manifest.downloads) {
    tidewick::OrderedJson one = tidewick::OrderedJson::object();
    one["url"] = entry.url;
    one["size"] = entry.size;
    downloads[path] = one;
  }
  tidewick::OrderedJson out = tidewick::OrderedJson::object();
  out["url"] = manifest.url;
  out["sha256"] = manifest.sha256;
  out["size"] = manifest.size;
  out["unpacked_size"] = manifest.unpacked_size;
  out["files"] = files;
  out["downloads"] = downloads;
  return tidewick::pretty(out);
}

Bundle::Bundle() {
  const fs::path contents = root_.path() / "Tidewick.app/Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  std::error_code failure;
  fs::create_hard_link(testkit::agent_binary(), agent(), failure);
  if (failure) fs::copy_file(testkit::agent_binary(), agent());
  testkit::add_signing_helpers(contents);
}

void Bundle::write_manifest(const transcription::Manifest& manifest) const {
  write_text(root_.path() / "Tidewick.app/Contents/Resources/voice-component.json", manifest_json(manifest));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code failure;
  for (fs::directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace voicetest

namespace voicetest {

void set_own_manifest(const std::optional<transcription::Manifest>& manifest) {
  const fs::path resources = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Resources";
  const fs::path file = resources / "voice-component.json";
  if (!manifest) {
    fs::remove(file);
    return;
  }
  fs::create_directories(resources);
  write_text(file, manifest_json(*manifest));
}

}  // namespace voicetest
