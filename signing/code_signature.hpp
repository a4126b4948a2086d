// The code-signature stand-in: Linux has no codesign, so a signed bundle
// carries Contents/_CodeSignature/{manifest.json,signature} (a signed single
// file the same two records in a NAME.signature folder beside it). The
// manifest seals every file and symbolic link with its SHA-256 and mode or
// its target; the signature is Ed25519 over the manifest's exact bytes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "signing/keys.hpp"

namespace signing {

// One sealed entry: a regular file (digest and mode) or a symbolic link (target).
struct Sealed {
  std::string sha256;  // files: lower-case hexadecimal
  std::string mode;    // files: permission bits as four octal digits
  std::string link;    // links: the target as written

  bool operator==(const Sealed&) const = default;
};

// Paths relative to the signed item's root, "/"-separated, in ascending order.
using Seal = std::map<std::string, Sealed>;

// manifest.json.
struct Manifest {
  std::string team_identifier;
  std::string key_id;
  Seal files;

  std::string to_json() const;
  // Strict: any other shape is "signature record is malformed".
  static Manifest parse(std::string_view text);
};

// A signed item and the folder of its records.
struct Item {
  std::filesystem::path path;
  bool bundle = false;  // a folder with Contents/, else one regular file
  std::filesystem::path records;
};

// What `path` is; anything but a folder or a regular file is refused.
Item locate(const std::filesystem::path& path);

// The item as it is on disk now, its own records left out. A bundle may hold
// only folders, regular files and links that stay inside it.
Seal seal(const Item& item);

// Signs `path` for `team` with a private `key`, replacing earlier records.
void sign(const std::filesystem::path& path, const Key& key, std::string_view team);

// The records as written, checked for form only (not for trust or contents).
struct Record {
  std::string text;  // manifest.json's exact bytes
  Manifest manifest;
  std::string signature;
};
Record read_record(const Item& item);

// The whole check: the signature is one of `trusted` for `team` over the
// manifest, and the item on disk is exactly what the manifest seals. Throws
// an Error naming the first fault.
void verify(const std::filesystem::path& path, const std::vector<Key>& trusted, std::string_view team);

// The name the details show for an item: its file name without ".app".
std::string identifier(const Item& item);

// A team identifier as signing accepts it: 10 upper-case letters or digits.
bool valid_team(std::string_view team);

}  // namespace signing
