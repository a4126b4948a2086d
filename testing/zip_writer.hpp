// Writes ZIP archives byte by byte for the unpacking tests, so an archive can
// hold what a well-behaved writer never makes: the same name twice, links,
// unknown methods, encrypted flags, wrong CRCs and sizes that lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method;                        // 0 stored, 8 deflated (compressed here), others written as stored bytes
  std::uint32_t unix_mode;                     // 0: made on MS-DOS, no mode recorded
  bool encrypted;                              // the flag only; the bytes stay plain
  std::optional<std::uint32_t> crc;            // replaces the true CRC-32
  std::optional<std::uint32_t> declared_size;  // replaces the true uncompressed size

  ZipEntry(std::string entry_name, std::string bytes, std::uint16_t compression = 0, std::uint32_t mode = 0100644,
           bool encrypted_flag = false, std::optional<std::uint32_t> crc_value = std::nullopt,
           std::optional<std::uint32_t> size_value = std::nullopt)
      : name(std::move(entry_name)),
        data(std::move(bytes)),
        method(compression),
        unix_mode(mode),
        encrypted(encrypted_flag),
        crc(crc_value),
        declared_size(size_value) {}
};

std::string zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace testkit
