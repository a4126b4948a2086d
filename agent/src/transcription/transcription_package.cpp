// Producing the voice component manifest when the app is built: `prepare`
// fetches and checks the pinned model files and writes a model manifest,
// `bind-runtime` binds it to one runtime archive.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "agent/src/api.hpp"
#include "agent/src/config.hpp"
#include "agent/src/media_attachment.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "agent/src/transcription/transcription_internal.hpp"
#include "agent/voice_notices.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/temporary.hpp"

namespace transcription {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

namespace {

// What the runtime archive's two notices add to the unpacked size.
constexpr std::uint64_t kNoticeBytes = 12'427;
// The assertion ties kNoticeBytes to the two notice texts, so the size that bind_runtime adds for
// them stays exact; if either text changes length, the build stops here.
static_assert(kWhisperKitNotice.size() + kApacheNotice.size() == kNoticeBytes);

// Only hub files under kModelFolder in this repository are kept, with that prefix dropped:
// "openai_whisper-tiny/config.json" becomes "model/config.json".
constexpr std::string_view kCoremlRepository = "argmaxinc/whisperkit-coreml";
// From this repository only the exact names in kTokenizerFiles are kept, so a file of the same
// name in a subfolder does not match.
constexpr std::string_view kTokenizerRepository = "openai/whisper-tiny";
constexpr std::string_view kModelFolder = "openai_whisper-tiny/";
constexpr std::string_view kTokenizerFiles[] = {"merges.txt",
                                                "vocab.json",
                                                "config.json",
                                                "tokenizer.json",
                                                "normalizer.json",
                                                "added_tokens.json",
                                                "tokenizer_config.json",
                                                "generation_config.json",
                                                "special_tokens_map.json",
                                                "preprocessor_config.json"};

// A hub repository and the revision it is pinned to; fetch_source refuses a listing whose "sha"
// differs from this revision.
struct Source {
  std::string_view repository;
  std::string_view revision;
};

// The manifest as a JSON value: Json sorts its keys for the answer,
// OrderedJson keeps the declared order for the file.
template <class Value>
Value manifest_value(const Manifest& listed) {
  // `files` maps each component-relative path to its digest, and `downloads` maps the same path to
  // the URL it came from and its byte count.
  Value files = Value::object();
  for (const auto& [path, sum] : listed.files) files[path] = sum;
  Value downloads = Value::object();
  for (const auto& [path, entry] : listed.downloads) {
    Value one = Value::object();
    one["url"] = entry.url;
    one["size"] = entry.size;
    downloads[path] = one;
  }
  // With OrderedJson the keys keep this order: url, sha256, size, unpacked_size, files, downloads.
  // prepare never sets the first three, so they keep the values of a default Manifest until
  // bind_runtime fills them.
  Value out = Value::object();
  out["url"] = listed.url;
  out["sha256"] = listed.sha256;
  out["size"] = listed.size;
  out["unpacked_size"] = listed.unpacked_size;
  out["files"] = files;
  out["downloads"] = downloads;
  return out;
}

// Where a hub file goes in the component; none for files it does not use.
std::optional<std::string> place_of(const Source& source, std::string_view name) {
  // A README from any repository is kept, with the slashes of the repository name flattened so
  // that the two READMEs do not collide: "openai/whisper-tiny" gives
  // "notices/openai-whisper-tiny-README.md".
  if (name == "README.md") {
    std::string flat(source.repository);
    std::replace(flat.begin(), flat.end(), '/', '-');
    return "notices/" + flat + "-README.md";
  }
  if (source.repository == kCoremlRepository && name.starts_with(kModelFolder)) {
    return "model/" + std::string(name.substr(kModelFolder.size()));
  }
  if (source.repository == kTokenizerRepository &&
      std::find(std::begin(kTokenizerFiles), std::end(kTokenizerFiles), name) != std::end(kTokenizerFiles)) {
    return "tokenizer/models/openai/whisper-tiny/" + std::string(name);
  }
  return std::nullopt;
}

// The hub's address of a listed file, each segment of its name percent-encoded
// so the name stays a path below the pinned revision.
std::string file_url(const Source& source, std::string_view name) {
  // The base is the hub, the repository and "/resolve/" with the pinned revision. The loop then
  // adds each '/'-separated part of `name` through api::segment.
  std::string out =
      std::string(model_hub()) + "/" + std::string(source.repository) + "/resolve/" + std::string(source.revision);
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = name.find('/', at);
    // When no further '/' is found, the length passed is npos, so the part runs to the end.
    // "a/b/c" yields three parts, and an empty name yields one empty part.
    out += "/" + api::segment(name.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// A listed file's declared size; checked before its download so the size
// bounds what is written.
std::uint64_t declared_size(const Json& element) {
  // The size must be a non-negative integer. It becomes the download's limit and is then compared
  // with the count received, so the file must be exactly this long.
  const auto found = element.find("size");
  if (found == element.end() || !found->is_number_integer() || *found < 0) {
    throw Error("Vendor model size missing");
  }
  return found->get<std::uint64_t>();
}

// The digest exists only for entries the listing marks as large files. Without it, the file's own
// digest is still recorded but nothing is compared.
std::optional<std::string> large_file_digest(const Json& element) {
  const auto lfs = element.find("lfs");
  if (lfs == element.end() || !lfs->is_object()) return std::nullopt;
  const auto sum = lfs->find("sha256");
  if (sum == lfs->end() || !sum->is_string()) return std::nullopt;
  return sum->get<std::string>();
}

// The manifest built across both sources, together with a running total of the bytes the component
// will hold once unpacked.
struct Collected {
  Manifest manifest;
  std::uint64_t unpacked = 0;
};

// A file with no place in the component returns before its size or URL is looked at. For a kept
// file, the URL must pass pinned_model_url before the output is opened, and then the byte count
// and the optional checksum are checked in that order.
void fetch_file(Downloader& client, const Source& source, const Json& element, const fs::path& work, Collected& out) {
  const auto name = element.find("rfilename");
  if (name == element.end() || !name->is_string()) throw Error("Vendor model filename missing");
  const std::string& rfilename = name->get_ref<const std::string&>();
  const std::optional<std::string> place = place_of(source, rfilename);
  if (!place) return;
  const fs::path relative = safe_path(*place);
  const fs::path destination = work / relative;
  make_parent(destination, "Model path unavailable");
  // The checked, normalised URL is both what is fetched and what the manifest records, rather than
  // the URL built by file_url.
  const std::optional<std::string> url = pinned_model_url(file_url(source, rfilename));
  if (!url) throw Error("Unexpected model source");
  const std::uint64_t size = declared_size(element);
  // O_TRUNC means a file left from an earlier run is rewritten from the start. The 0600 mode keeps
  // it readable only by its owner.
  const tidewick::Descriptor file = open_output(destination, O_TRUNC, 0600);
  const std::uint64_t count =
      client.fetch(*url, file.get(), size, {"Vendor model download failed", "Vendor file size exceeded"});
  // A body longer than `size` already failed inside fetch with "Vendor file size exceeded", so
  // this check catches only a body that came back shorter.
  if (count != size) throw Error("Vendor file truncated");
  const std::string sum = digest(destination);
  if (const std::optional<std::string> expected = large_file_digest(element); expected && *expected != sum) {
    throw Error("Vendor model checksum mismatch");
  }
  // generic_string gives '/' separators, so the manifest keys match the places built by place_of.
  const std::string key = relative.generic_string();
  out.manifest.files[key] = sum;
  out.manifest.downloads[key] = Download{*url, count};
  out.unpacked += count;
}

// The `blobs=true` query asks the hub's listing for per-file sizes and large-file digests, which
// declared_size and large_file_digest read.
void fetch_source(Downloader& client, const Source& source, const fs::path& work, Collected& out) {
  const std::string listing_url = std::string(model_hub()) + "/api/models/" + std::string(source.repository) +
                                  "/revision/" + std::string(source.revision) + "?blobs=true";
  // Both a non-2xx status and an oversized reply give the same message. api::kReplyLimit on the
  // next line bounds how much of the reply is read.
  const DownloadErrors refused{"Vendor model manifest unavailable", "Vendor model manifest unavailable"};
  const Json listing = tidewick::parse_json(client.fetch_text(listing_url, api::kReplyLimit, refused));
  // A moved revision is refused before anything of it is fetched.
  const auto sha = listing.find("sha");  // end() for anything but an object
  if (sha == listing.end() || !sha->is_string() || *sha != source.revision) {
    throw Error("Vendor model revision changed");
  }
  const auto siblings = listing.find("siblings");
  if (siblings == listing.end() || !siblings->is_array()) throw Error("Vendor model files missing");
  // Any sibling that is not an object stops the whole prepare, whereas an object naming an unused
  // file is skipped inside fetch_file.
  for (const Json& element : *siblings) {
    if (!element.is_object()) throw Error("Vendor model filename missing");
    fetch_file(client, source, element, work, out);
  }
}

// Writes the notice text into the work tree, records its digest under `place` and adds its length
// to the unpacked total.
void write_notice(const fs::path& work, const std::string& place, std::string_view text, Collected& out) {
  const fs::path destination = work / place;
  make_parent(destination, "Notice path unavailable");
  const tidewick::Descriptor file = open_output(destination, O_TRUNC, 0600);
  tidewick::write_all(file.get(), text);
  out.manifest.files[place] = digest(destination);
  out.unpacked += text.size();
}

}  // namespace

// args[1] is the signed executable and args[2] the output directory. The manifest is written to
// voice-component.json in that directory, and the same manifest is returned with its keys sorted.
Json prepare(const std::vector<std::string>& args) {
  if (args.size() < 2) throw Error("Signed WhisperKit executable required");
  if (args.size() < 3) throw Error("Output directory required");
  const fs::path executable = args[1];
  const fs::path output = args[2];
  config::private_dir(output);
  const tidewick::ScratchDirectory work(output, ".prepare-");

  const fs::path copy = work.path() / "whisperkit-cli";
  std::error_code failure;
  // A copy that fails raises the filesystem's own error code. The signature is checked on
  // `executable` after the copy is made.
  fs::copy_file(executable, copy, failure);
  if (failure) throw tidewick::system_error(failure.value());
  verify_signed(executable);

  Downloader client;
  Collected collected;
  // The unpacked total starts from the copied executable's size, and every fetched file and notice
  // is then added to it.
  collected.unpacked = media::size_of(copy);
  collected.manifest.files["whisperkit-cli"] = digest(copy);
  // The CoreML model repository is fetched first, then the tokenizer repository. Both share one
  // Downloader and so one HTTPS handle.
  for (const Source& source :
       {Source{kCoremlRepository, model_revision()}, Source{kTokenizerRepository, tokenizer_revision()}}) {
    fetch_source(client, source, work.path(), collected);
  }
  write_notice(work.path(), "notices/WhisperKit-LICENSE.txt", kWhisperKitNotice, collected);
  write_notice(work.path(), "notices/Apache-2.0.txt", kApacheNotice, collected);

  Manifest& listed = collected.manifest;
  listed.unpacked_size = collected.unpacked;
  config::write_json(output / "voice-component.json", manifest_value<tidewick::OrderedJson>(listed));
  return manifest_value<Json>(listed);
}

namespace {

// a + b, refusing a sum a 64-bit size cannot hold.
std::uint64_t add_size(std::uint64_t a, std::uint64_t b) {
  // With a = UINT64_MAX - 5, b = 6 fails because 6 > 5, while b = 5 gives exactly UINT64_MAX.
  if (b > UINT64_MAX - a) throw Error("Component size invalid");
  return a + b;
}

}  // namespace

// Arguments: args[1] is the model manifest, args[2] the runtime archive, args[3] the runtime
// executable and args[4] the output manifest. The model manifest is parsed before the later
// arguments are checked, so a bad manifest is reported first.
Json bind_runtime(const std::vector<std::string>& args) {
  if (args.size() < 2) throw Error("Model manifest required");
  Manifest listed = Manifest::parse(tidewick::read_file(args[1]));
  if (args.size() < 3) throw Error("Runtime archive required");
  if (args.size() < 4) throw Error("Runtime executable required");
  const fs::path archive = args[2];
  const fs::path executable = args[3];

  // The archive's digest also names its URL: package_base(), then "voice-", then the digest, then
  // ".zip".
  listed.sha256 = digest(archive);
  listed.url = std::string(package_base()) + "voice-" + listed.sha256 + ".zip";
  listed.size = media::size_of(archive);
  // The "whisperkit-cli" entry recorded by prepare is replaced by the runtime executable under
  // kProgram.
  listed.files.erase("whisperkit-cli");
  listed.files[std::string(kProgram)] = digest(executable);
  // Each notice is moved under the app bundle's Resources path with its digest unchanged. A notice
  // absent from the manifest is skipped.
  for (const std::string_view name : {"WhisperKit-LICENSE.txt", "Apache-2.0.txt"}) {
    const auto notice = listed.files.find("notices/" + std::string(name));
    if (notice == listed.files.end()) continue;
    const std::string sum = notice->second;
    listed.files.erase(notice);
    listed.files["TidewickVoice.app/Contents/Resources/notices/" + std::string(name)] = sum;
  }
  // The unpacked size is rebuilt from the runtime executable, the two notices and every download.
  // The value from the model manifest and the size of the prepared copy are not used.
  std::uint64_t unpacked = add_size(media::size_of(executable), kNoticeBytes);
  for (const auto& [path, entry] : listed.downloads) unpacked = add_size(unpacked, entry.size);
  listed.unpacked_size = unpacked;

  // The output path is checked only after every digest and size has been worked out.
  if (args.size() < 5) throw Error("Output manifest required");
  config::write_json(args[4], manifest_value<tidewick::OrderedJson>(listed));
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

}  // namespace transcription
