/*
 * Builds a ZIP archive in memory: each entry's local header and bytes go to out while its
 * central-directory record collects in a second buffer, then that directory and the end record
 * pointing at it are appended. An entry's CRC and size overrides replace the true values in both
 * headers.
 */
#include "testing/zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace testkit {

namespace {

// Little-endian as ZIP requires; bits above 16 are dropped.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  // Window bits -15 give raw deflate with no zlib header or trailer, the form method 8 stores.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound leaves room for all output, so one Z_FINISH call must reach Z_STREAM_END.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string zip_archive(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& entry : entries) {
    const std::string stored = entry.method == 8 ? deflate_raw(entry.data) : entry.data;
    // CRC and size describe the uncompressed data, even for method 8.
    const std::uint32_t crc = entry.crc.value_or(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    const std::uint32_t size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
    const std::uint16_t flags = entry.encrypted ? 1 : 0;
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto common = [&](std::string& record) {
      put16(record, 20);  // version needed
      put16(record, flags);
      put16(record, entry.method);
      put16(record, 0);     // time
      put16(record, 0x21);  // date: 1980-01-01
      put32(record, crc);
      // The compressed size is always the stored bytes' true length.
      put32(record, static_cast<std::uint32_t>(stored.size()));
      put32(record, size);
      put16(record, static_cast<std::uint32_t>(entry.name.size()));
      put16(record, 0);  // extra length
    };
    put32(out, 0x04034b50);
    common(out);
    out += entry.name;
    out += stored;

    put32(central, 0x02014b50);
    // Mode 0100644 gives 0x0314 (Unix); mode 0 gives 20.
    put16(central, entry.unix_mode != 0 ? (3 << 8) | 20 : 20);  // made by: Unix or MS-DOS
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The mode fills the high 16 bits: 0100644 becomes 0x81A40000.
    put32(central, entry.unix_mode << 16);
    put32(central, offset);
    central += entry.name;
  }
  const auto directory_at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  // Single disk, so this disk's entry count equals the total.
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, directory_at);
  put16(out, 0);
  return out;
}

}  // namespace testkit
