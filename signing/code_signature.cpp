/*
 * Builds, writes and checks the signature records of a bundle or a single file. locate decides
 * what a path is and where its records live. seal walks the item with lstat and keys each entry by
 * a relative name in a sorted map: each regular file gets its SHA-256 and mode, and each symbolic
 * link gets its target. sign seals the item, renders the manifest as JSON, signs those exact
 * bytes, and only then writes the manifest and then the signature. read_record reads the records
 * back and checks their form; verify adds trust, the team, the signature over the stored bytes,
 * and last a comparison with a fresh seal.
 */
#include "signing/code_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"

namespace signing {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

namespace {

// The two record files that seal_bundle skips, so a bundle never seals its own records; any other
// file in the records folder is sealed like the rest.
constexpr const char* kManifestName = "manifest.json";
constexpr const char* kSignatureName = "signature";
// A manifest lists one line or so per file; this leaves room for large bundles.
constexpr std::size_t kManifestLimit = 16 * 1024 * 1024;

// True only for exactly `length` characters drawn from 0-9 and a-f, so upper-case hexadecimal is
// refused; used for 64-character digests and key ids.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Exactly four octal digits, the form mode_text writes, e.g. "0644".
bool octal_mode(std::string_view text) {
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
}

// A sealed path names something inside the item: no empty, "." or ".." part.
bool inside_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // Splits at each "/". For "Contents/Info.plist" the parts are "Contents" and then, with end at
  // npos, the rest "Info.plist", so the result is true. A leading, trailing or doubled "/" yields
  // an empty part and false, as does a ".." part.
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// One message for every record of the wrong shape; read_record also uses it for any record it
// cannot read, except a missing one.
Error malformed() { return Error("signature record is malformed"); }

// The system's error for one file, naming it as the tools' messages do.
Error file_error(int number, const std::string& name) {
  // Keeps the system error and passes it to context with the message "NAME: text", naming the file
  // by its relative name.
  Error error = tidewick::system_error(number);
  const std::string text = error.message();
  return std::move(error).context(name + ": " + text);
}

// Accepts exactly two shapes. One is an object holding only a non-empty string "link". The other
// holds only a string "sha256" of 64 lower-case hex digits and a string "mode" of four octal
// digits. Extra keys, a link beside a digest, or any other type is malformed.
Sealed parse_sealed(const Json& value) {
  if (!value.is_object()) throw malformed();
  Sealed out;
  if (value.contains("link")) {
    if (value.size() != 1 || !value["link"].is_string()) throw malformed();
    out.link = value["link"].get<std::string>();
    if (out.link.empty()) throw malformed();
    return out;
  }
  if (value.size() != 2 || !value.contains("sha256") || !value.contains("mode") || !value["sha256"].is_string() ||
      !value["mode"].is_string()) {
    throw malformed();
  }
  out.sha256 = value["sha256"].get<std::string>();
  out.mode = value["mode"].get<std::string>();
  if (!lower_hex(out.sha256, 64) || !octal_mode(out.mode)) throw malformed();
  return out;
}

// Keeps the permission, setuid, setgid and sticky bits. For example, st_mode 0100755 becomes
// "0755", so compare notices a changed mode even when the contents are unchanged.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A read failure with a system cause is rethrown naming the file by its relative name; any other
// error passes through unchanged.
Sealed seal_file(const fs::path& path, const std::string& name, const struct stat& info) {
  try {
    return Sealed{crypto::sha256_file_hex(path), mode_text(info.st_mode), {}};
  } catch (const Error& error) {
    const tidewick::SystemError* cause = error.find<tidewick::SystemError>();
    if (cause == nullptr) throw;
    throw file_error(cause->number, name);
  }
}

Seal seal_bundle(const Item& item) {
  const fs::path own_manifest = item.records / kManifestName;
  const fs::path own_signature = item.records / kSignatureName;
  Seal out;
  std::error_code failure;
  // Without follow_directory_symlink, a link to a folder is listed but not entered, so it is
  // sealed as a link. The error_code form ends the loop rather than throwing, and the failure is
  // raised after the loop.
  fs::recursive_directory_iterator it(item.path, fs::directory_options::none, failure), end;
  for (; !failure && it != end; it.increment(failure)) {
    const fs::path& path = it->path();
    if (path == own_manifest || path == own_signature) continue;
    // Names are relative to the item and "/"-separated, e.g. "Contents/Info.plist".
    const std::string name = path.lexically_relative(item.path).generic_string();
    struct stat info {};
    // lstat classes a link as a link rather than as its target.
    if (::lstat(path.c_str(), &info) != 0) throw file_error(errno, name);
    // Folders get no entry of their own, so an empty folder is absent from the seal.
    if (S_ISDIR(info.st_mode)) continue;
    if (S_ISREG(info.st_mode)) {
      out[name] = seal_file(path, name, info);
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code unreadable;
      const std::string target = fs::read_symlink(path, unreadable).string();
      if (unreadable) throw file_error(unreadable.value(), name);
      // The target is sealed as written, but only after tidewick::link_stays_inside accepts it.
      // Signing and verifying both go through here, so both refuse such a bundle.
      if (!tidewick::link_stays_inside(item.path, path, target))
        throw Error("symbolic link leaves the bundle: " + name);
      out[name] = Sealed{{}, {}, target};
    } else {
      // A pipe, socket or device file makes the whole seal fail.
      throw Error("not a file, folder or symbolic link: " + name);
    }
  }
  if (failure) throw tidewick::system_error(failure.value());
  return out;
}

// O_TRUNC replaces an earlier record. O_NOFOLLOW makes open fail when a symbolic link stands in
// the record's place, so the record is not written through the link.
void write_new(const fs::path& path, std::string_view bytes) {
  const tidewick::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) throw file_error(errno, path.string());
  tidewick::write_all(file.get(), bytes);
}

// Matches by id, the SHA-256 of the public key, so a record names its key without holding it;
// returns null when no key has that id.
const Key* find_key(const std::vector<Key>& keys, std::string_view id) {
  const auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& key) { return key.id() == id; });
  return it == keys.end() ? nullptr : &*it;
}

// Walks the sealed entries first, so a missing or changed entry is reported before an added one.
// When either side is a link, only targets are compared, so a regular file put where a link was
// reports a changed link. For files, the digest is checked before the mode.
void compare(const Seal& sealed, const Seal& found) {
  for (const auto& [name, entry] : sealed) {
    const auto it = found.find(name);
    if (it == found.end()) throw Error("a sealed file is missing: " + name);
    const Sealed& now = it->second;
    if (!entry.link.empty() || !now.link.empty()) {
      if (entry.link != now.link) throw Error("a sealed link was changed: " + name);
    } else if (entry.sha256 != now.sha256) {
      throw Error("a sealed file was modified: " + name);
    } else if (entry.mode != now.mode) {
      throw Error("a sealed file's mode was changed: " + name);
    }
  }
  for (const auto& [name, entry] : found) {
    if (!sealed.contains(name)) throw Error("a file was added after signing: " + name);
  }
}

}  // namespace

// OrderedJson keeps keys in the order they are set, and the files come from a sorted map, so one
// seal always renders to the same bytes; those bytes are what the signature covers.
std::string Manifest::to_json() const {
  tidewick::OrderedJson sealed = tidewick::OrderedJson::object();
  for (const auto& [name, entry] : files) {
    tidewick::OrderedJson one = tidewick::OrderedJson::object();
    if (!entry.link.empty()) {
      one["link"] = entry.link;
    } else {
      one["sha256"] = entry.sha256;
      one["mode"] = entry.mode;
    }
    sealed[name] = std::move(one);
  }
  tidewick::OrderedJson out = tidewick::OrderedJson::object();
  out["teamIdentifier"] = team_identifier;
  out["keyId"] = key_id;
  out["files"] = std::move(sealed);
  return tidewick::pretty(out) + "\n";
}

// Requires exactly three keys. The team must pass valid_team, the key id must be 64 lower-case hex
// digits, and every file name must pass inside_path.
Manifest Manifest::parse(std::string_view text) {
  Json value;
  try {
    // Any parse error becomes the single malformed message rather than the parser's own text.
    value = tidewick::parse_json(text);
  } catch (const Error&) {
    throw malformed();
  }
  if (!value.is_object() || value.size() != 3 || !value.contains("teamIdentifier") || !value.contains("keyId") ||
      !value.contains("files")) {
    throw malformed();
  }
  const Json& team = value["teamIdentifier"];
  const Json& key = value["keyId"];
  const Json& files = value["files"];
  if (!team.is_string() || !valid_team(team.get<std::string>()) || !key.is_string() ||
      !lower_hex(key.get<std::string>(), 64) || !files.is_object()) {
    throw malformed();
  }
  Manifest out{team.get<std::string>(), key.get<std::string>(), {}};
  for (const auto& [name, entry] : files.items()) {
    if (!inside_path(name)) throw malformed();
    out.files[name] = parse_sealed(entry);
  }
  return out;
}

Item locate(const fs::path& named) {
  // "X.app/" names X.app: its records sit in X.app, not beside "".
  const fs::path path = named.has_filename() ? named : named.parent_path();
  struct stat info {};
  // stat follows a link given as the path itself. The Contents check below uses lstat, so a bundle
  // whose Contents is a link is refused.
  if (::stat(path.c_str(), &info) != 0) throw tidewick::system_error(errno);
  if (S_ISDIR(info.st_mode)) {
    struct stat contents {};
    if (::lstat((path / "Contents").c_str(), &contents) != 0 || !S_ISDIR(contents.st_mode)) {
      throw Error("not a bundle (no Contents folder): " + path.string());
    }
    // A bundle keeps its records inside itself, under Contents/_CodeSignature, which seal_bundle
    // then walks like any other folder.
    return Item{path, true, path / "Contents" / "_CodeSignature"};
  }
  if (!S_ISREG(info.st_mode)) throw Error("not a bundle or a regular file: " + path.string());
  const fs::path name = path.filename();
  // A single file keeps its records beside it, e.g. bin/tool gets bin/tool.signature.
  return Item{path, false, path.parent_path() / (name.string() + ".signature")};
}

// A single file is sealed under its bare file name, e.g. "tool", so renaming it changes the name
// compare looks for.
Seal seal(const Item& item) {
  if (item.bundle) return seal_bundle(item);
  struct stat info {};
  if (::stat(item.path.c_str(), &info) != 0) throw tidewick::system_error(errno);
  const std::string name = item.path.filename().string();
  return Seal{{name, seal_file(item.path, name, info)}};
}

// The team is checked and the records folder created before sealing. Nothing is written until both
// the seal and the signature succeed, so a refused item gets no signature file.
void sign(const fs::path& path, const Key& key, std::string_view team) {
  if (!valid_team(team)) throw Error("team identifier must be 10 upper-case letters or digits");
  const Item item = locate(path);
  std::error_code failure;
  fs::create_directories(item.records, failure);
  if (failure) throw file_error(failure.value(), item.records.string());
  const Manifest manifest{std::string(team), key.id(), seal(item)};
  const std::string text = manifest.to_json();
  // The signature covers exactly the text written to disk, which verify later checks byte for
  // byte.
  const std::string signature = key.sign(text);
  write_new(item.records / kManifestName, text);
  write_new(item.records / kSignatureName, signature);
}

Record read_record(const Item& item) {
  Record out;
  try {
    out.text = tidewick::read_regular_file(item.records / kManifestName, kManifestLimit);
    out.signature = tidewick::read_regular_file(item.records / kSignatureName, 64);
  } catch (const Error& error) {
    const tidewick::SystemError* cause = error.find<tidewick::SystemError>();
    // A missing manifest or signature means the item is unsigned; any other read failure is
    // reported as malformed.
    if (cause != nullptr && cause->number == ENOENT) throw Error("code object is not signed at all");
    throw malformed();
  }
  // A signature of any other length, e.g. 63 bytes, is malformed before any key is consulted.
  if (out.signature.size() != 64) throw malformed();
  out.manifest = Manifest::parse(out.text);
  return out;
}

// The checks run in this order and stop at the first fault: record form, trusted key, team,
// signature over the stored text, then the fresh seal. Because the team comes before the
// signature, a manifest whose team was edited reports the team.
void verify(const fs::path& path, const std::vector<Key>& trusted, std::string_view team) {
  const Item item = locate(path);
  const Record record = read_record(item);
  const Key* key = find_key(trusted, record.manifest.key_id);
  if (key == nullptr) throw Error("signed by a key this build does not trust: " + record.manifest.key_id);
  if (record.manifest.team_identifier != team) {
    throw Error("signed for team " + record.manifest.team_identifier + ", not the key's team " + std::string(team));
  }
  if (!key->verifies(record.text, record.signature)) throw Error("the signature does not match its manifest");
  compare(record.manifest.files, seal(item));
}

// Only a bundle loses ".app": Sample.app gives "Sample", while a single file named x.app keeps its
// whole name.
std::string identifier(const Item& item) {
  std::string name = item.path.filename().string();
  if (item.bundle && name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}

// For example, "TIDEWICK00" passes, while "tidewick00" (lower case) and "TIDEWICK" (eight
// characters) fail.
bool valid_team(std::string_view team) {
  return team.size() == 10 &&
         std::all_of(team.begin(), team.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace signing
