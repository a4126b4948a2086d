/*
 * Locale-free text helpers: a strict UTF-8 validator, ASCII-only lowering, removal of every copy
 * of a substring, and two signed decimal parsers. parse_int64 fails with nullopt, while
 * parse_int32 throws an Error naming the first fault.
 */
#include "common/text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "common/error.hpp"

namespace tidewick {

bool valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length;
    std::uint32_t value;
    std::uint32_t minimum;
    // The lead byte's high bits give the length and its low bits start the value. Each length has
    // a smallest value it may encode: C0 AF decodes to 0x2F, below 0x80, so it is refused as
    // overlong.
    if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

void erase_all(std::string& text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  // std::from_chars takes a '-' but not a '+', so one '+' is stripped here; a '-' right after it
  // is refused, which makes "+-1" fail.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Leftover characters fail, and so does a value out of range, which from_chars reports through
  // its error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int32_t parse_int32(std::string_view text) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) throw Error("invalid digit found in string");
  }
  // Digit by digit, so the first fault from the left decides the message.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    // Adding negated digits for a negative number reaches the 32-bit minimum without passing the
    // maximum first. The 64-bit sum cannot overflow, because it is range-checked after every
    // digit.
    value = value * 10 + (negative ? -(c - '0') : c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) throw Error("number too large to fit in target type");
    if (value < std::numeric_limits<std::int32_t>::min()) throw Error("number too small to fit in target type");
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace tidewick
