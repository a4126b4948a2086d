// Byte-level text helpers shared by the programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewick {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text) noexcept;

// ASCII-only lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view text);

// Removes every occurrence of `piece` (not empty) from `text`, left to right.
void erase_all(std::string& text, std::string_view piece);

// A signed 64-bit decimal integer: an optional "+" or "-" and then digits only;
// none for anything else, an empty text or a value out of range.
std::optional<std::int64_t> parse_int64(std::string_view text);

// A signed 32-bit decimal integer in the same form, for words such as an exit
// status or a process id. The first fault from the left throws its Error:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type" or "number too small to fit in
// target type".
std::int32_t parse_int32(std::string_view text);

}  // namespace tidewick
