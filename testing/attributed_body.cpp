/*
 * Builds the bodies Messages stores when the text column is empty. attributed_body puts the text
 * between fixed archive bytes as a typed-stream string, followed by a run whose length is counted
 * in UTF-16 code units. utf16_body puts the same units behind a byte-order mark. Both get the
 * units from code_points and utf16_units.
 */
#include "testing/attributed_body.hpp"

#include <cstdint>
#include <stdexcept>

namespace testkit {

namespace {

using namespace std::string_view_literals;

// The archive around the text, as Messages writes it for a one-run string:
// header, NSAttributedString / NSObject / NSString class chain, then the
// string, then the run ("iI", run index 1, UTF-16 length) and its attribute
// dictionary {__kIMMessagePartAttributeName: 0}.
constexpr std::string_view kHead =
    "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00"
    "\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84"sv;
constexpr std::string_view kRun = "\x02iI\x01"sv;
constexpr std::string_view kTail =
    "\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96\x96\x1d"
    "__kIMMessagePartAttributeName"
    "\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84\x07NSValue\x00"
    "\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86"sv;

// Lowest byte first: 0x1234 with two bytes appends 0x34 then 0x12.
void little_endian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Decodes UTF-8 known to be valid.
std::u32string code_points(std::string_view utf8) {
  std::u32string result;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The lead byte keeps 7 - length payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    std::uint32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (int k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    result += static_cast<char32_t>(value);
    i += static_cast<std::size_t>(length);
  }
  return result;
}

std::string utf16_units(std::string_view utf8) {
  std::string out;
  for (char32_t c : code_points(utf8)) {
    if (c >= 0x10000) {
      // Above the Basic Multilingual Plane a surrogate pair is written: U+1F600 becomes 0xD83D
      // then 0xDE00.
      little_endian(out, 0xD800 + ((c - 0x10000) >> 10), 2);
      little_endian(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2);
    } else {
      little_endian(out, c, 2);
    }
  }
  return out;
}

}  // namespace

std::string typed_length(std::size_t length) {
  std::string out;
  if (length <= 127) {
    out += static_cast<char>(length);
  } else if (length <= 32'767) {
    // 200 becomes 0x81 0xC8 0x00.
    out += '\x81';
    little_endian(out, static_cast<std::uint32_t>(length), 2);
  } else if (length <= INT32_MAX) {
    out += '\x82';
    little_endian(out, static_cast<std::uint32_t>(length), 4);
  } else {
    throw std::length_error("typed-stream strings hold at most 2^31 - 1 bytes");
  }
  return out;
}

std::string typed_string(std::string_view utf8) {
  return "\x01\x2B" + typed_length(utf8.size()) + std::string(utf8) + "\x86\x84";
}

std::string attributed_body(std::string_view utf8) {
  // The string's prefix counts UTF-8 bytes, but the run counts UTF-16 units: an emoji is 4 bytes
  // yet gives a run length of 2.
  return std::string(kHead) + typed_string(utf8) + std::string(kRun) + typed_length(utf16_units(utf8).size() / 2) +
         std::string(kTail);
}

std::string utf16_body(std::string_view utf8) { return "\xFF\xFE" + utf16_units(utf8); }

}  // namespace testkit
