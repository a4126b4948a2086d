#include "matching.hpp"

#include <unordered_set>

namespace chatdata {

namespace {

bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The lines of `text`: each ends at "\n", without a "\r" right before it; a
// last line without "\n" counts, and nothing follows a final "\n".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    result.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

class Needles {
 public:
  // Trims the candidate; keeps it when it is at least 4 bytes and new.
  void add(std::string_view candidate) {
    const std::string_view trimmed = unicode::trim(candidate);
    if (trimmed.size() < 4) return;
    if (!seen_.emplace(trimmed).second) return;
    list_.emplace_back(trimmed);
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::string collapse_ws(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::int32_t c = unicode::next(text, i);
    if (c >= 0 && unicode::is_white_space(static_cast<char32_t>(c))) {
      gap = true;
      continue;
    }
    if (gap && !result.empty()) result += ' ';
    gap = false;
    result.append(text, start, i - start);
  }
  return result;
}

std::string digits_only(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

std::string_view head_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view tail_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t begin = text.size() - limit;
  while (begin < text.size() && continuation(text[begin])) ++begin;
  return text.substr(begin);
}

std::vector<std::string> delivery_match_needles(std::string_view text) {
  const std::string collapsed = collapse_ws(unicode::trim(text));
  if (collapsed.empty()) return {};
  Needles needles;
  needles.add(collapsed);

  const std::vector<std::string_view> all_lines = lines(text);
  // Only the first line long enough is offered, even when it is already listed.
  for (std::string_view line : all_lines) {
    const std::string_view trimmed = unicode::trim(line);
    if (trimmed.size() >= 6) {
      needles.add(trimmed);
      break;
    }
  }
  for (std::string_view match : RE_HEAD_OTP().find_all(collapsed)) needles.add(match);
  for (std::string_view match : RE_OTP_PATTERN().find_all(collapsed)) needles.add(match);
  for (std::string_view digits : RE_CODE_DIGITS().find_all(collapsed, 1)) needles.add(digits);

  if (collapsed.size() >= 12) needles.add(head_bytes(collapsed, 28));
  if (collapsed.size() >= 49) {
    needles.add(tail_bytes(collapsed, 48));
    for (auto line = all_lines.rbegin(); line != all_lines.rend(); ++line) {
      const std::string_view trimmed = unicode::trim(*line);
      if (trimmed.size() >= 8) {
        needles.add(trimmed);
        break;
      }
    }
    if (const auto link = RE_EXTRACT_URL().find(collapsed)) needles.add(head_bytes(*link, 80));
  }
  return needles.take();
}

// `^` and `$` mean the ends of the whole text: ICU's `$` would also match
// before a final line break, so the end is written `\z`.
const unicode::Pattern& RE_HEAD_OTP() {
  static const unicode::Pattern pattern(
      R"((?i)\b(?:Email|GV)\p{White_Space}+(?:OTP|AUTH|LINK)\p{White_Space}+)"
      R"((?:both\p{White_Space}+)?\d{4,8}\b)");
  return pattern;
}

const unicode::Pattern& RE_OTP_WORD() {
  static const unicode::Pattern pattern(R"((?i)\b(?:otp|code|link|email|auth|bake|e2e|wrenfold)\b)");
  return pattern;
}

const unicode::Pattern& RE_NS_PREFIX() {
  static const unicode::Pattern pattern(R"(^NS[A-Za-z])");
  return pattern;
}

const unicode::Pattern& RE_EXACT_CODE() {
  static const unicode::Pattern pattern(R"(^\d{4,8}\z)");
  return pattern;
}

const unicode::Pattern& RE_CODE_DIGITS() {
  static const unicode::Pattern pattern(R"(\b(\d{4,8})\b)");
  return pattern;
}

const unicode::Pattern& RE_COLLAPSE_WS() {
  static const unicode::Pattern pattern(R"([ \t]+)");
  return pattern;
}

const unicode::Pattern& RE_EXTRACT_URL() {
  static const unicode::Pattern pattern(R"(https?://[^\p{White_Space}]+)");
  return pattern;
}

const unicode::Pattern& RE_OTP_PATTERN() {
  static const unicode::Pattern pattern(R"((?i)\bOTP\p{White_Space}+\d{4,8}\b)");
  return pattern;
}

const unicode::Pattern& RE_TIME_PREFIX() {
  static const unicode::Pattern pattern(
      R"((?i)^\p{White_Space}*\d{1,2}:\d{2}\p{White_Space}*(?:AM|PM)\p{White_Space}*)");
  return pattern;
}

const unicode::Pattern& RE_URL() {
  static const unicode::Pattern pattern(R"(https?://)");
  return pattern;
}

const unicode::Pattern& RE_WORD() {
  static const unicode::Pattern pattern(R"([A-Za-z]{3,})");
  return pattern;
}

}  // namespace chatdata
