// Turns fuzzer bytes into a list of ZIP entries (names, modes, links,
// folders, sizes, duplicates) and writes the archive with the test kit's
// writer, so the unpackers see archives libzip and libarchive accept instead
// of mutated bytes their checks reject at once. fuzz/make_seeds.py writes the
// same layout; keep both in step.
//
// Per entry:
//   op     bits 0-2 kind (file, folder, link, MS-DOS file, fifo, device,
//          socket, file without a type), 0x08 deflated, 0x10 copies follow,
//          0x20 oddities follow, 0x80 the name repeats an earlier entry's
//   perm   two bytes, little-endian: the low 12 bits, set-id and sticky too
//   [dup]  one byte: which earlier entry's name (with 0x80)
//   [copies] one byte: how many copies, each named NAME.N (with 0x10)
//   [odd]  one byte: 1 encrypted flag, 2 wrong CRC, 4 unknown method,
//          8 a declared size follows as four bytes (with 0x20)
//   name   a length byte and that many name bytes (unless 0x80)
//   data   links: a target in the name's coding; files: a byte L, then L
//          bytes when L < 128, else a fill byte, a shift S and a three-byte
//          number N: N >> (S % 24) bytes
// Name bytes below kWords.size() stand for the words below; a missing byte
// reads as zero, so every input decodes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/zip_writer.hpp"

namespace fuzz {

inline constexpr std::array<std::string_view, 12> kWords = {"",
                                                            "TidewickVoice.app/Contents/",
                                                            "../",
                                                            "./",
                                                            "/",
                                                            "MacOS/",
                                                            "whisperkit-cli",
                                                            "Info.plist",
                                                            "Resources/",
                                                            "link",
                                                            "..",
                                                            "Tidewick.app/Contents/"};

class EntryReader {
 public:
  EntryReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t number(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint32_t{byte()} << (8 * i);
    return value;
  }
  std::string name() {
    std::string out;
    for (std::uint8_t length = byte(); length > 0 && !done(); --length) {
      const std::uint8_t c = byte();
      if (c < kWords.size())
        out += kWords[c];
      else
        out += static_cast<char>(c);
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What an archive of one input may hold at most, so every run stays quick.
struct EntryBounds {
  std::size_t entries;  // entries in all, copies included
  std::uint32_t run;    // longest filled file
  std::uint64_t total;  // file bytes in all
};

inline std::vector<testkit::ZipEntry> decode_entries(const std::uint8_t* data, std::size_t size,
                                                     const EntryBounds& bounds) {
  static constexpr std::array<std::uint32_t, 8> kTypes = {0100000, 0040000, 0120000, 0, 0010000, 0020000, 0140000, 0};
  EntryReader in(data, size);
  std::vector<testkit::ZipEntry> entries;
  std::uint64_t total = 0;
  while (!in.done() && entries.size() < bounds.entries) {
    const std::uint8_t op = in.byte();
    const unsigned kind = op & 7;
    const std::uint32_t perm = in.number(2) & 07777;
    const std::size_t dup = (op & 0x80) ? in.byte() : 0;
    const unsigned copies = (op & 0x10) ? in.byte() : 0;
    const std::uint8_t odd = (op & 0x20) ? in.byte() : 0;
    const std::uint32_t declared = (odd & 8) ? in.number(4) : 0;
    std::string name = (op & 0x80) && !entries.empty() ? entries[dup % entries.size()].name : in.name();
    std::string body;
    if (kind == 2) {
      body = in.name();
    } else if (const std::uint8_t length = in.byte(); length < 128) {
      for (std::uint8_t i = 0; i < length; ++i) body += static_cast<char>(in.byte());
    } else {
      // Lengths spread over every power of two: most files stay short, which
      // keeps the pace, and some still pass the limits.
      const char fill = static_cast<char>(in.byte());
      const unsigned shift = in.byte() % 24;
      body.assign(std::min(in.number(3) >> shift, bounds.run), fill);
    }
    if (kind == 1 && !name.ends_with('/')) name += '/';
    // Kind 3 records no mode at all; kind 7 a Unix mode with no file type
    // (never 0, which the writer takes for "no mode").
    std::uint32_t mode = kind == 3 ? 0 : kTypes[kind] | perm;
    if (kind == 7 && mode == 0) mode = 1;
    const std::uint16_t method = (odd & 4) ? 99 : (op & 0x08) ? 8 : 0;
    for (unsigned copy = 0; copy <= copies && entries.size() < bounds.entries; ++copy) {
      if (total + body.size() > bounds.total) return entries;
      total += body.size();
      testkit::ZipEntry entry(copy == 0 ? name : name + "." + std::to_string(copy), body, method, mode, (odd & 1) != 0);
      if (odd & 2) entry.crc = 0xDEADBEEF;
      if (odd & 8) entry.declared_size = declared;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace fuzz
