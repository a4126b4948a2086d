// Encoders of the two forms Messages stores a message body in when the plain
// text column is empty: a typed-stream archive of an attributed string, and
// UTF-16 behind a byte-order mark.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testkit {

// The typed-stream length prefix: one byte up to 127, else 0x81 and two bytes
// (little-endian) up to 32,767, else 0x82 and four bytes.
std::string typed_length(std::size_t length);

// One archived string: the marker 0x01 0x2B, the length prefix, the UTF-8
// bytes and the end marker 0x86 0x84.
std::string typed_string(std::string_view utf8);

// A whole attributed body as Messages archives a message's text: an
// NSAttributedString with one attribute run over the whole text.
std::string attributed_body(std::string_view utf8);

// 0xFF 0xFE followed by the text as UTF-16 little-endian code units.
std::string utf16_body(std::string_view utf8);

}  // namespace testkit
