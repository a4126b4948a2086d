// Text matching of the chat database tool: white-space folding, the digits of
// an address, the distinctive pieces ("needles") of a message text, and the
// tool's fixed patterns. Texts are UTF-8; lengths and cuts are in bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"

namespace chatdata {

// Every run of white space becomes one blank; none is left at either end.
std::string collapse_ws(std::string_view text);

// The ASCII digits of `text`, in order.
std::string digits_only(std::string_view text);

// The ordered, distinct, trimmed pieces (each at least 4 bytes) by which a
// message can be recognised after Messages reshaped its text.
std::vector<std::string> delivery_match_needles(std::string_view text);

// The tool's patterns, each compiled on first use and then shared. ICU's `\s`
// is narrower than White_Space, so white space is written as the property.
const unicode::Pattern& RE_HEAD_OTP();
const unicode::Pattern& RE_OTP_WORD();
const unicode::Pattern& RE_NS_PREFIX();
const unicode::Pattern& RE_EXACT_CODE();
const unicode::Pattern& RE_CODE_DIGITS();
const unicode::Pattern& RE_COLLAPSE_WS();
const unicode::Pattern& RE_EXTRACT_URL();
const unicode::Pattern& RE_OTP_PATTERN();
const unicode::Pattern& RE_TIME_PREFIX();
const unicode::Pattern& RE_URL();
const unicode::Pattern& RE_WORD();

// True when every byte of `text` is ASCII, as in every run recovered from an
// archived body.
bool is_ascii(std::string_view text);

// Hand-written forms of the patterns that text recovery runs on every ASCII
// run: ICU's regular expressions cost milliseconds to start, more than the
// rest of a short command. Each answers exactly as its pattern does on ASCII.
namespace ascii {
bool ns_prefix(std::string_view text);  // RE_NS_PREFIX matches
bool word(std::string_view text);       // RE_WORD matches
bool url(std::string_view text);        // RE_URL matches
bool otp_word(std::string_view text);   // RE_OTP_WORD matches
// The length of RE_TIME_PREFIX's match, which can only sit at the start; 0 for none.
std::size_t time_prefix(std::string_view text);
// Every match of RE_COLLAPSE_WS replaced by one blank.
std::string collapse_blanks(std::string_view text);
}  // namespace ascii

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view head_bytes(std::string_view text, std::size_t limit);
// The longest suffix of at most `limit` bytes that begins on a character boundary.
std::string_view tail_bytes(std::string_view text, std::size_t limit);

}  // namespace chatdata
