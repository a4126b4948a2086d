// Installing the voice component: the package download, its unpacking, the
// model downloads, the checks and the one final rename.
#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "agent/src/config.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "agent/src/transcription/transcription_internal.hpp"
#include "agent/src/transport.hpp"
#include "agent/src/url.hpp"
#include "agent/src/zip_library.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/temporary.hpp"

namespace transcription {

namespace fs = std::filesystem;
using tidewick::Error;

namespace {

// install checks the manifest's package size and unpacked size against these caps before anything
// is fetched.
constexpr std::uint64_t kLargestPackage = 200ULL * 1024 * 1024;
constexpr std::uint64_t kLargestUnpacked = 400ULL * 1024 * 1024;
constexpr long kRequestLimitMs = 300'000;
constexpr long kMostRedirects = 10;

}  // namespace

// One handle serves every download of an installation. It follows at most kMostRedirects
// redirects, and each request has a time limit of kRequestLimitMs, five minutes.
Downloader::Downloader() : handle_(transport::Roots::server_and_proxy) {
  handle_.follow_redirects(true);
  handle_.most_redirects(kMostRedirects);
  handle_.time_limit(kRequestLimitMs);
  handle_.method("GET");
  handle_.out_of_memory([] { return tidewick::system_error(ENOMEM); });
}

// The body refuses content unless the response is a success. A refused or over-limit body takes
// precedence over the transfer's own result, and a non-2xx status left after that is reported as
// unavailable.
std::uint64_t Downloader::perform(const std::string& url, transport::Body& body, const DownloadErrors& errors) {
  handle_.url(url);
  body.refuse_unless_success();
  const transport::Result result = handle_.perform(body);
  if (body.refused()) throw Error(errors.unavailable);
  if (body.over_limit()) throw Error(errors.too_large);
  if (!result.ok()) throw handle_.error(result);
  const long status = handle_.status();
  if (status < 200 || status > 299) throw Error(errors.unavailable);
  return body.size();
}

// fsync puts the written bytes on disk before the caller checks length and digest or renames the
// result; the count is what the body received.
std::uint64_t Downloader::fetch(const std::string& url, int fd, std::uint64_t limit, const DownloadErrors& errors) {
  transport::Body body(limit, fd);
  const std::uint64_t count = perform(url, body, errors);
  if (::fsync(fd) != 0) throw tidewick::system_error(errno);
  return count;
}

std::string Downloader::fetch_text(const std::string& url, std::uint64_t limit, const DownloadErrors& errors) {
  transport::Body body(limit);
  perform(url, body, errors);
  return std::move(body.text());
}

// O_NOFOLLOW refuses a symbolic link as the last name. Callers pass O_EXCL to fail on an existing
// file or O_TRUNC to overwrite one.
tidewick::Descriptor open_output(const fs::path& path, int flags, mode_t mode) {
  tidewick::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode));
  if (!file.valid()) throw tidewick::system_error(errno);
  return file;
}

void make_parent(const fs::path& destination, const char* missing) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) throw Error(missing);
  std::error_code failure;
  fs::create_directories(parent, failure);
  if (failure) throw tidewick::system_error(failure.value());
}

namespace {

// The URL exactly as libcurl would request it.
std::string normalised(CURLU* handle) {
  std::optional<std::string> text = url::part(handle, CURLUPART_URL);
  if (!text) throw Error("Malformed input to a URL function");
  return *text;
}

}  // namespace

// Accepts a model URL only when its normalised form starts with the normalised prefix of one of
// the two pinned repository revisions on the model hub, and no decoded path segment is "..". The
// normalised string is returned, so the URL fetched is exactly the one compared.
std::optional<std::string> pinned_model_url(std::string_view text) {
  const url::Handle handle = url::parse_handle(text);
  const std::string candidate = normalised(handle.get());
  const std::string hub(model_hub());
  bool under = false;
  for (const std::string& prefix : {hub + "/argmaxinc/whisperkit-coreml/resolve/" + std::string(model_revision()) + "/",
                                    hub + "/openai/whisper-tiny/resolve/" + std::string(tokenizer_revision()) + "/"}) {
    under = under || candidate.starts_with(normalised(url::parse_handle(prefix).get()));
  }
  if (!under) return std::nullopt;
  // libcurl leaves encoded dots alone, but a server that decodes them would climb.
  const std::optional<std::string> decoded = url::part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!decoded) return std::nullopt;
  // Splits the path like safe_path does. For example, .../resolve/<rev>/%2e%2e/x passes the prefix
  // test but decodes to a ".." segment and is refused.
  for (std::size_t at = 0; at <= decoded->size();) {
    const std::size_t end = std::min(decoded->find('/', at), decoded->size());
    if (std::string_view(*decoded).substr(at, end - at) == "..") return std::nullopt;
    at = end + 1;
  }
  return candidate;
}

namespace {

// O_EXCL makes the package file new. The download must have exactly the listed size and SHA-256,
// and anything beyond the size is stopped while receiving.
void download_package(Downloader& client, const Manifest& listed, const fs::path& file) {
  const tidewick::Descriptor out = open_output(file, O_EXCL, 0600);
  const std::uint64_t count =
      client.fetch(listed.url, out.get(), listed.size,
                   {"Transcription download unavailable", "Component download exceeds expected size"});
  if (count != listed.size || digest(file) != listed.sha256) throw Error("Component download integrity check failed");
}

void download_models(Downloader& client, const Manifest& listed, const fs::path& ready) {
  // Models are checked only for source and length here; their content is checked only when files
  // also lists them, by verify_files.
  for (const auto& [name, entry] : listed.downloads) {
    const std::optional<std::string> url = pinned_model_url(entry.url);
    if (!url) throw Error("Unexpected model source");
    const fs::path destination = ready / safe_path(name);
    make_parent(destination, "Model path unavailable");
    const tidewick::Descriptor out = open_output(destination, O_TRUNC, 0600);
    const std::uint64_t count = client.fetch(*url, out.get(), entry.size,
                                             {"Model download unavailable", "Model download exceeds expected size"});
    if (count != entry.size) throw Error("Model download truncated");
  }
}

// ---- unpacking ----

const zip_library::Functions& zip() { return zip_library::get(); }

struct ZipDeleter {
  void operator()(zip_t* archive) const { zip().discard(archive); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* file) const { zip().fclose(file); }
};

Error zip_failure(zip_error_t* error) { return Error(zip().error_strerror(error)); }

std::unique_ptr<zip_t, ZipDeleter> open_archive(const fs::path& path) {
  int code = 0;
  // ZIP_CHECKCONS asks libzip for extra consistency checks of the archive. On failure, the numeric
  // code is turned into an error structure only to get its text, and that structure is released
  // before throwing.
  zip_t* archive = zip().open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip().error_init_with_code(&error, code);
    Error failure = zip_failure(&error);
    zip().error_fini(&error);
    throw failure;
  }
  return std::unique_ptr<zip_t, ZipDeleter>(archive);
}

bool helper_app_path(std::string_view name) {
  static constexpr std::string_view kContents = "TidewickVoice.app/Contents/";
  // Only the helper app's own folder entry and names under its Contents folder are accepted; any
  // other entry fails the whole unpacking.
  return name == "TidewickVoice.app/" || (name.size() > 26 && name.starts_with(kContents));
}

// A plain file, stored or deflated, not encrypted; links, devices and the
// like are refused by the type in their recorded Unix mode.
bool plain_file(zip_t* archive, zip_uint64_t index, const zip_stat_t& info) {
  // Both fields must be known. A method other than stored or deflated, or any encryption, refuses
  // the entry.
  if ((info.valid & ZIP_STAT_COMP_METHOD) == 0 || (info.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0) return false;
  if (info.comp_method != ZIP_CM_STORE && info.comp_method != ZIP_CM_DEFLATE) return false;
  if (info.encryption_method != ZIP_EM_NONE) return false;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip().file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // The Unix file type sits in the high 16 bits of the external attributes. A type of 0 means none
  // was recorded and is allowed; entries from other systems are judged by method alone.
  if (system == ZIP_OPSYS_UNIX) {
    const mode_t type = (attributes >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG) return false;
  }
  return true;
}

// Copies one entry's decompressed bytes, never more than it declared; libzip
// checks the CRC and the length when the end is read.
void copy_entry(zip_t* archive, zip_uint64_t index, std::uint64_t declared, int fd) {
  const std::unique_ptr<zip_file_t, ZipFileDeleter> entry(zip().fopen_index(archive, index, 0));
  if (!entry) throw zip_failure(zip().get_error(archive));
  std::vector<char> buffer(64 * 1024);
  std::uint64_t copied = 0;
  for (;;) {
    const zip_int64_t got = zip().fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) throw zip_failure(zip().file_get_error(entry.get()));
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // This is checked before writing, so a stream longer than its declared size stops before the
    // extra bytes reach the file.
    if (copied > declared) throw Error("Component unpacking exceeds size limit");
    tidewick::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

}  // namespace

// Entries are checked and written one by one, so a later refusal leaves earlier files in ready.
void unpack(const fs::path& package, const fs::path& ready, std::uint64_t limit) {
  const auto archive = open_archive(package);
  const zip_int64_t count = zip().get_num_entries(archive.get(), 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Names are taken raw, without encoding conversion, so the checks see the bytes stored in the
    // archive.
    const char* raw = zip().get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw zip_failure(zip().get_error(archive.get()));
    const std::string_view name(raw);
    if (!helper_app_path(name)) throw Error("Unexpected component path");
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    // Dots and slashes can bring a file's name back to the Contents folder
    // itself ("Contents/."): a file must lie below it.
    const fs::path relative = safe_path(name);
    // A file needs at least three parts. TidewickVoice.app/Contents/. reduces through safe_path to
    // two and is refused, while TidewickVoice.app/Contents/Info.plist has three.
    if (std::distance(relative.begin(), relative.end()) < 3) throw Error("Unexpected component path");
    zip_stat_t info;
    zip().stat_init(&info);
    if (zip().stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &info) != 0) {
      throw zip_failure(zip().get_error(archive.get()));
    }
    if (!plain_file(archive.get(), index, info) || (info.valid & ZIP_STAT_SIZE) == 0) {
      throw Error("Unexpected component entry");
    }
    // Subtracting keeps the sum from overflowing, since total never exceeds limit. With a limit of
    // 400 MiB and 399 MiB used, a 2 MiB entry is refused.
    if (info.size > limit - total) {
      throw Error("Component unpacking exceeds size limit");
    }
    total += info.size;
    const fs::path destination = ready / relative;
    make_parent(destination, "Component path unavailable");
    // O_EXCL also makes a name that appears twice in the archive fail instead of overwriting. The
    // 0666 is narrowed by fchmod below.
    const tidewick::Descriptor out = open_output(destination, O_EXCL, 0666);
    copy_entry(archive.get(), index, info.size, out.get());
    // fchmod sets the exact mode whatever the umask is; only kProgram becomes executable.
    if (::fchmod(out.get(), name == kProgram ? 0700 : 0600) != 0) throw tidewick::system_error(errno);
  }
}

namespace {

// ---- the final step ----

// Moves `ready` into place. When another installation got there first, its
// component is checked and accepted instead.
void move_into_place(const fs::path& ready, const fs::path& target, const Manifest& listed) {
  // RENAME_NOREPLACE makes the rename fail rather than replace a target that another installation
  // created meanwhile.
  if (::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  const int number = errno;
  // EEXIST or ENOTEMPTY means the target already exists; it is accepted only after the same file
  // and signature checks.
  if (number != EEXIST && number != ENOTEMPTY) throw tidewick::system_error(number);
  verify_files(target, listed);
  verify_signature(target);
}

}  // namespace

void install(const Manifest& listed) {
  // The package URL must be package_base followed by voice-<sha256>.zip, which ties the download
  // to the listed hash.
  if (listed.url != std::string(package_base()) + "voice-" + listed.sha256 + ".zip") {
    throw Error("Unexpected transcription package URL");
  }
  if (listed.size < 1 || listed.size > kLargestPackage || listed.unpacked_size > kLargestUnpacked) {
    throw Error("Component size invalid");
  }
  const fs::path target = component_of(listed);
  std::error_code failure;
  // An existing directory is only checked, never downloaded again; a failed check throws instead
  // of reinstalling.
  const bool present = fs::exists(target, failure);
  if (failure) throw tidewick::system_error(failure.value());
  if (present) {
    verify_files(target, listed);
    verify_signature(target);
    return;
  }
  const fs::path components = target.parent_path();
  if (components.empty()) throw Error("Component directory unavailable");
  config::private_dir(components);
  // The scratch directory sits beside the target, under the same components directory, so the
  // final rename happens there.
  const tidewick::ScratchDirectory work(components, ".install-");

  Downloader client;
  const fs::path package = work.path() / "component.zip";
  download_package(client, listed, package);
  const fs::path ready = work.path() / "ready";
  config::private_dir(ready);
  unpack(package, ready, listed.unpacked_size);
  // The signature is checked once before the models are fetched, so a bad package costs no model
  // downloads. It is checked again after, because a download path may lie inside the helper app.
  verify_signature(ready);
  download_models(client, listed, ready);
  // Runs after the models arrive, so listed model files are checked too, and before the rename, so
  // nothing unchecked is moved into place.
  verify_files(ready, listed);
  verify_signature(ready);
  move_into_place(ready, target, listed);
}

}  // namespace transcription
