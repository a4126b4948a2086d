// Byte-level text helpers shared by the programs.
#pragma once

#include <string>
#include <string_view>

namespace tidewick {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text) noexcept;

// ASCII-only lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space
// property); bytes that are not valid UTF-8 count as text.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tidewick
