// Message text, handles, service words and the one-time-code filter.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>

#include "agent/src/messages/messages.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace messages {

namespace {

using tidewick::Error;

// Domains whose addresses are never a person: US carriers' e-mail-to-SMS/MMS
// gateways, the RCS business-messaging domain and Apple's relay domain.
constexpr std::array<std::string_view, 10> kGatewayDomains = {
    "txt.att.net",   "mms.att.net",
    "vtext.com",     "vzwpix.com",
    "tmomail.net",   "messaging.sprintpcs.com",
    "pm.sprint.com", "mymetropcs.com",
    "rbm.goog",      "privaterelay.appleid.com",
};

// `address` matched the e-mail pattern, so it holds exactly one at sign.
bool at_gateway(std::string_view address) {
  const std::string_view domain = address.substr(address.find('@') + 1);
  for (std::string_view entry : kGatewayDomains) {
    if (domain == entry) return true;
    if (domain.size() > entry.size() && domain.ends_with(entry) && domain[domain.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The pattern needs an at sign; most handles are phone numbers without one.
bool email(const std::string& lowered) { return lowered.find('@') != std::string::npos && EMAIL().search(lowered); }

[[noreturn]] void fail_text() { throw Error(std::string(code(DecodeError::Text)), DecodeError::Text); }

// UTF-16 little-endian after the byte-order mark, decoded strictly.
std::string utf16_body(std::string_view body) {
  if (body.size() % 2 != 0) fail_text();
  std::u16string units;
  units.reserve(body.size() / 2);
  for (std::size_t i = 2; i < body.size(); i += 2) {
    const auto low = static_cast<unsigned char>(body[i]);
    const auto high = static_cast<unsigned char>(body[i + 1]);
    units += static_cast<char16_t>(low | (high << 8));
  }
  std::optional<std::string> text = unicode::from_utf16(units);
  if (!text) fail_text();
  return std::move(*text);
}

// Length of the UTF-8 sequence of a leading C0 or C1 control character at the
// start of `text` (valid UTF-8), or 0.
std::size_t leading_control(std::string_view text) {
  if (text.empty()) return 0;
  const auto first = static_cast<unsigned char>(text[0]);
  if (first <= 0x1F || first == 0x7F) return 1;
  if (first == 0xC2 && text.size() > 1 && static_cast<unsigned char>(text[1]) <= 0x9F) return 2;
  return 0;
}

// Where one archived string's bytes lie in a body.
struct Span {
  std::size_t start = 0;
  std::size_t size = 0;
};

// The bytes a typed-stream length prefix at `at` announces: one byte below
// 0x80 is the length itself, 0x81 and 0x82 are followed by a signed 16- or
// 32-bit little-endian length. None for any other prefix, a negative length
// or a prefix cut off by the end of the body.
std::optional<Span> announced(std::string_view body, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  const unsigned char prefix = byte(at);
  if (prefix < 0x80) return Span{at + 1, prefix};
  std::size_t width;
  if (prefix == 0x81) {
    width = 2;
  } else if (prefix == 0x82) {
    width = 4;
  } else {
    return std::nullopt;
  }
  if (body.size() - at - 1 < width) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = (value << 8) | byte(at + i);
  const std::int64_t length =
      width == 2 ? std::int64_t{static_cast<std::int16_t>(value)} : std::int64_t{static_cast<std::int32_t>(value)};
  if (length < 0) return std::nullopt;
  return Span{at + 1 + width, static_cast<std::size_t>(length)};
}

// Finds the longest string archived in a typed-stream attributed body: the
// marker 0x01 0x2B, a length prefix, that many UTF-8 bytes and the end marker
// 0x86 0x84. The length decides where a string ends, since UTF-8 text itself
// holds 0x86 0x84 (U+7184 is E7 86 84); each position costs constant work
// besides checking its candidate.
std::string archived_string(std::string_view body) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  const auto end_marker_at = [&](std::size_t i) {
    return body.size() - i >= 2 && byte(i) == 0x86 && byte(i + 1) == 0x84;
  };
  const std::size_t n = body.size();
  std::optional<std::string_view> taken;
  for (std::size_t j = body.find('\x01'); j != std::string_view::npos && j + 1 < n; j = body.find('\x01', j + 1)) {
    if (byte(j + 1) != 0x2B) continue;
    const std::size_t prefix = j + 2;
    if (n - prefix < 2) continue;
    if (end_marker_at(prefix)) fail_text();  // a string marker with nothing behind it: a damaged archive
    const std::optional<Span> span = announced(body, prefix);
    if (!span || n - span->start < span->size || !end_marker_at(span->start + span->size)) continue;
    // Leading controls only shorten a candidate, so one no longer than the
    // one taken cannot replace it.
    if (taken && span->size <= taken->size()) continue;
    std::string_view candidate = body.substr(span->start, span->size);
    if (!tidewick::valid_utf8(candidate)) continue;
    while (std::size_t control = leading_control(candidate)) candidate.remove_prefix(control);
    if (!taken || candidate.size() > taken->size()) taken = candidate;
  }
  if (!taken) fail_text();
  return std::string(*taken);
}

}  // namespace

const unicode::Pattern& AUTH() {
  static const unicode::Pattern pattern(
      R"((?i)\b(verification|verify|security code|login code|sign[- ]?in code|one[- ]time|passcode|otp)\b)");
  return pattern;
}

const unicode::Pattern& CODE() {
  static const unicode::Pattern pattern(R"(\b\d{4,8}\b)");
  return pattern;
}

// ICU's \s is narrower than the White_Space property, so the property is named.
const unicode::Pattern& EMAIL() {
  static const unicode::Pattern pattern(R"(^[^\p{White_Space}@]+@[^\p{White_Space}@]+\.[^\p{White_Space}@]+$)");
  return pattern;
}

std::string_view code(DecodeError error) {
  switch (error) {
    case DecodeError::Text:
      return kUnsupportedTextEncoding;
    case DecodeError::Timestamp:
      return kInvalidTimestamp;
    case DecodeError::Reaction:
      return kUnreadableReaction;
  }
  return kUnsupportedTextEncoding;
}

std::ostream& operator<<(std::ostream& out, DecodeError error) {
  switch (error) {
    case DecodeError::Text:
      return out << "Text";
    case DecodeError::Timestamp:
      return out << "Timestamp";
    case DecodeError::Reaction:
      return out << "Reaction";
  }
  return out;
}

std::string text(const std::optional<std::string>& plain, const std::optional<std::string>& body) {
  std::string source;
  if (plain && !unicode::is_blank(*plain)) {
    // Most texts hold nothing to remove: one copy of the trimmed text then.
    if (plain->find(kObjectReplacement) == std::string::npos && plain->find("(no text)") == std::string::npos) {
      return std::string(unicode::trim(*plain));
    }
    source = *plain;
  } else if (!body || body->empty()) {
    return {};
  } else if (body->size() >= 2 && static_cast<unsigned char>((*body)[0]) == 0xFF &&
             static_cast<unsigned char>((*body)[1]) == 0xFE) {
    source = utf16_body(*body);
  } else {
    source = archived_string(*body);
  }
  tidewick::erase_all(source, kObjectReplacement);
  tidewick::erase_all(source, "(no text)");
  return std::string(unicode::trim(source));
}

std::optional<std::string> email_handle(std::string_view raw) {
  std::string lowered = unicode::lower(unicode::trim(raw));
  if (!email(lowered) || at_gateway(lowered)) return std::nullopt;
  return lowered;
}

std::optional<std::string> handle(std::string_view raw) {
  std::string lowered = unicode::lower(unicode::trim(raw));
  if (email(lowered)) {
    if (at_gateway(lowered)) return std::nullopt;
    return lowered;
  }
  if (unicode::has_alphabetic(lowered)) return std::nullopt;
  std::string digits;
  for (char c : lowered) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.empty()) return std::nullopt;
  if (digits.size() == 10 && !lowered.starts_with('+')) return "+1" + digits;
  return "+" + digits;
}

std::string_view service(std::string_view raw) {
  const std::string word = unicode::lower(unicode::trim(raw));
  if (word == "imessage" || word == "imessagelite" || word == "ids") return "imessage";
  if (word == "sms") return "sms";
  if (word == "mms") return "mms";
  if (word == "rcs") return "rcs";
  return "unknown";
}

bool verification(std::string_view text) { return AUTH().search(text) && CODE().search(text); }

std::optional<ChatGuidParts> split_chat_guid(std::string_view chat_guid) {
  const auto semicolon = chat_guid.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  return ChatGuidParts{chat_guid.substr(0, semicolon), chat_guid.substr(semicolon + 1)};
}

}  // namespace messages
