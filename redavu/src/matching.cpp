/*
 * Builds the search strings ("needles") used to find a delivered message's text again, and gives
 * ASCII-only helpers that answer, for ASCII text, the same questions as several of the patterns at
 * the end. delivery_match_needles collapses white space and then offers candidates in a fixed
 * order: the whole text, the first long line, OTP-like phrases, bare 4 to 8 digit runs, a head, a
 * tail, the last long line and the start of a link. Needles trims each candidate, drops short ones
 * and repeats, and keeps the first-seen order. Each pattern is a function-local static, so it is
 * built once, on first use.
 */
#include "redavu/src/matching.hpp"

#include <unordered_set>

namespace chatdata {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; the byte cutters step over them so a cut never
// splits a character.
bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The lines of `text`: each ends at "\n", without a "\r" right before it; a
// last line without "\n" counts, and nothing follows a final "\n".
std::vector<std::string_view> lines(std::string_view text) {
  // Example: "a\r\nb\n" gives "a" and "b"; a lone "\r" with no "\n" after it stays in the line.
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
    // A repeat of an earlier needle is dropped, so the first place a string was offered decides
    // its position.
    if (!seen_.emplace(trimmed).second) return;
    list_.emplace_back(trimmed);
  }
  // Moves the list out; meant to be called once, after the last add.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

// Runs of Unicode white space become one space, and leading or trailing runs vanish because a
// space is written only before a following character: "  a \t b " gives "a b". A negative code
// point is not treated as white space, so its bytes are copied through.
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

// If the byte at `limit` is a continuation byte, the cut backs up to that character's lead byte,
// so the result can be shorter than `limit`.
std::string_view head_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view tail_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Moves the start forward past continuation bytes, so the tail may also be a few bytes shorter
  // than `limit`.
  std::size_t begin = text.size() - limit;
  while (begin < text.size() && continuation(text[begin])) ++begin;
  return text.substr(begin);
}

std::vector<std::string> delivery_match_needles(std::string_view text) {
  const std::string collapsed = collapse_ws(unicode::trim(text));
  if (collapsed.empty()) return {};
  Needles needles;
  needles.add(collapsed);

  // Lines come from the original text, since the collapsed text has no line breaks left.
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
  // Group 1 is the digit run itself, without the boundaries.
  for (std::string_view digits : RE_CODE_DIGITS().find_all(collapsed, 1)) needles.add(digits);

  // The head needs 12 bytes of text, and the tail needs 49 so that a 48-byte tail never equals the
  // whole text. A 30-byte text gets a 28-byte head but no tail, last line or link.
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
    // A link is capped at 80 bytes, cut on a character boundary.
    if (const auto link = RE_EXTRACT_URL().find(collapsed)) needles.add(head_bytes(*link, 80));
  }
  return needles.take();
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

namespace ascii {

namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
// Unicode word characters within ASCII: letters, digits and the connector "_".
bool word_char(char c) { return letter(c) || digit(c) || c == '_'; }
// White_Space within ASCII.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) at `at`, in any case, with a word boundary on both sides.
bool bounded_word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  if (at > 0 && word_char(text[at - 1])) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  const std::size_t end = at + word.size();
  return end == text.size() || !word_char(text[end]);
}

}  // namespace

bool ns_prefix(std::string_view text) {
  return text.size() >= 3 && text[0] == 'N' && text[1] == 'S' && letter(text[2]);
}

bool word(std::string_view text) {
  int run = 0;
  for (char c : text) {
    run = letter(c) ? run + 1 : 0;
    if (run == 3) return true;
  }
  return false;
}

bool url(std::string_view text) {
  return text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos;
}

bool otp_word(std::string_view text) {
  static constexpr std::string_view kWords[] = {"otp", "code", "link", "email", "auth", "bake", "e2e", "wrenfold"};
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::string_view w : kWords) {
      if (bounded_word_at(text, at, w)) return true;
    }
  }
  return false;
}

// Returns the length of a leading "h:mm am/pm" time with the blanks around it, or 0. For example,
// " 9:05 pm x" gives 9, while three hour digits give 0.
std::size_t time_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  std::size_t hours = 0;
  while (i + hours < text.size() && digit(text[i + hours])) ++hours;
  if (hours < 1 || hours > 2) return 0;
  i += hours;
  if (i + 3 > text.size() || text[i] != ':' || !digit(text[i + 1]) || !digit(text[i + 2])) return 0;
  i += 3;
  while (i < text.size() && blank(text[i])) ++i;
  if (i + 2 > text.size()) return 0;
  const char half = lower(text[i]);
  if ((half != 'a' && half != 'p') || lower(text[i + 1]) != 'm') return 0;
  i += 2;
  while (i < text.size() && blank(text[i])) ++i;
  return i;
}

// Only spaces and tabs are merged, as in RE_COLLAPSE_WS; other blanks such as "\n" are kept.
std::string collapse_blanks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\t') {
      result += ' ';
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    } else {
      result += text[i++];
    }
  }
  return result;
}

}  // namespace ascii

// `^` and `$` mean the ends of the whole text: ICU's `$` would also match
// before a final line break, so the end is written `\z`.
const unicode::Pattern& RE_HEAD_OTP() {
  static const unicode::Pattern pattern(R"((?i)\b(?:Email|GV)\p{White_Space}+(?:OTP|AUTH|LINK)\p{White_Space}+)"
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
  // `\z` is used instead of `$`, so "1234\n" does not count as an exact code.
  static const unicode::Pattern pattern(R"(^\d{4,8}\z)");
  return pattern;
}

const unicode::Pattern& RE_CODE_DIGITS() {
  // Callers read group 1 for the digits.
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
