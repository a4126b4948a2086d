/*
 * Implements the UTF-8 helpers on ICU. Characters are stepped with ICU's U8_NEXT and U8_PREV
 * macros, which hand back a negative value for ill-formed bytes, so every property test here
 * rejects those bytes. Case mapping, UTF-16 conversion and regular expressions are passed to ICU
 * calls. Pattern owns one compiled RegexPattern behind a private struct, and every search or match
 * creates its own matcher, so calls share no matcher state. The match helpers give ICU a UText
 * over the UTF-8 bytes, so match offsets come back as byte offsets and results can be views into
 * the caller's text.
 */
#include "common/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace unicode {

// Ill-formed bytes read as a negative value, which no property test accepts.
std::int32_t next(std::string_view text, std::size_t& i) {
  UChar32 c;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  auto at = static_cast<int64_t>(i);
  // U8_NEXT works on 64-bit indexes here: it reads one sequence at `at`, moves `at` past it (or
  // past the ill-formed bytes) and leaves c negative when the sequence is ill-formed.
  U8_NEXT(bytes, at, length, c);
  i = static_cast<std::size_t>(at);
  return c;
}

namespace {

// Mirror of next for walking backwards: reads the character that ends just before `end` and moves
// `end` back to its first byte. The lower limit is 0, so callers must pass end > 0.
UChar32 previous(std::string_view text, std::size_t& end) {
  UChar32 c;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto at = static_cast<int32_t>(end);
  U8_PREV(bytes, 0, at, c);
  end = static_cast<std::size_t>(at);
  return c;
}

// The c >= 0 guard keeps the negative value for ill-formed bytes away from the property lookup, so
// bad bytes never count as white space.
bool white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Any byte at or above 0x80 belongs to a multi-byte or ill-formed sequence, so only an all-ASCII
// text takes the shortcut in lower.
bool ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool is_white_space(char32_t c) { return white_space(static_cast<UChar32>(c)); }

// Walks forward to the first non-white character, then walks back from the end. An all-white text
// ends with start equal to end and an empty view. Example: for two spaces, "ab" and a tab (5
// bytes), start stops at 2 and end at 4, which gives "ab".
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t after = start;
    if (!white_space(next(text, after))) break;
    start = after;
  }
  std::size_t end = text.size();
  // Stopping at start keeps the backward walk from reading again what the forward walk already
  // passed.
  while (end > start) {
    std::size_t before = end;
    if (!white_space(previous(text, before))) break;
    end = before;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string lower(std::string_view text) {
  // Most handles and service words are ASCII, where the full mapping is the ASCII one.
  if (ascii(text)) return tidewick::ascii_lower(text);
  std::string result;
  // The sink appends into result and reserves about the input's byte length up front.
  icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // An empty locale and zero options select the root, locale-independent full mapping. The null
  // Edits pointer asks for no record of changes.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // A failure throws with ICU's error name instead of returning partial output.
  if (U_FAILURE(status)) throw tidewick::Error(std::string("Text could not be lower-cased: ") + u_errorName(status));
  return result;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  // Numeric means any character whose general category is in N, tested through the category mask.
  return u_isUAlphabetic(code) || (U_GET_GC_MASK(code) & U_GC_N_MASK) != 0;
}

bool has_alphabetic(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next(text, i);
    // Ill-formed sequences give a negative c and are passed over without ending the scan.
    if (c >= 0 && u_isUAlphabetic(c)) return true;
  }
  return false;
}

std::optional<std::string> from_utf16(std::u16string_view units) {
  // Empty input returns before any ICU call is made.
  if (units.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  const auto count = static_cast<int32_t>(units.size());
  u_strToUTF8(nullptr, 0, &length, units.data(), count, &status);  // measures; unpaired surrogates fail here
  // The measuring call normally ends with U_BUFFER_OVERFLOW_ERROR, which only reports the length,
  // so only other failures give none.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string result(static_cast<std::size_t>(length), '\0');
  // The status must be cleared, because ICU calls do nothing when entered with a failure already
  // set. Writing exactly `length` bytes leaves no room for a terminator, and ICU reports that only
  // as a warning.
  status = U_ZERO_ERROR;
  u_strToUTF8(result.data(), length, &length, units.data(), count, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return result;
}

std::string lossy_utf8(std::string_view bytes) {
  if (tidewick::valid_utf8(bytes)) return std::string(bytes);
  std::string result;
  result.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // Because next steps over an ill-formed sequence as one unit, one U+FFFD (its three UTF-8
    // bytes) replaces the whole sequence. Well-formed sequences are copied byte for byte.
    if (next(bytes, i) < 0) {
      result += "\xEF\xBF\xBD";
    } else {
      result.append(bytes, start, i - start);
    }
  }
  return result;
}

// Counts by stepping next, so an ill-formed sequence counts as one character, and a count past the
// end stops at the text's end. Example: for "héllo" with count 2, 'h' takes one byte and 'é' two,
// so end is 3 and the result is "hé".
std::string_view prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) next(text, end);
  return text.substr(0, end);
}

// Keeps the ICU type out of the header; the RegexPattern is owned here and freed with its Pattern.
struct Pattern::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Pattern::Pattern(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  // The pattern is converted from UTF-8 to ICU's UTF-16 string and compiled with no flags; `where`
  // receives the parse position but is not used afterwards.
  compiled_->pattern.reset(icu::RegexPattern::compile(source, 0, where, status));
  if (U_FAILURE(status) || compiled_->pattern == nullptr) {
    tidewick::write_stderr_line(std::string("Pattern does not compile: ") + std::string(pattern));
    std::abort();
  }
}

// Defined here, where Compiled is a complete type, so that unique_ptr can delete it.
Pattern::~Pattern() = default;

// The text is converted to UTF-16 for a fresh matcher. Any ICU failure answers false instead of
// throwing.
bool Pattern::search(std::string_view text) const {
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  // The pattern is shared; each search gets its own matcher.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return false;
  return matcher->find(status) && U_SUCCESS(status);
}

namespace {

// A UTF-8 view for ICU: the matcher then reports byte offsets ("native" indexes).
class Utf8Input {
 public:
  // If the open fails, the UText is closed at once; each_match treats a null get() as no input and
  // reports no match.
  explicit Utf8Input(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) text_ = utext_close(text_);
  }
  // The class owns the UText, and copying is deleted so it is closed only once.
  ~Utf8Input() { utext_close(text_); }
  Utf8Input(const Utf8Input&) = delete;
  Utf8Input& operator=(const Utf8Input&) = delete;
  UText* get() const { return text_; }

 private:
  UText* text_ = nullptr;
};

// Byte offsets into the UTF-8 text; begin is included and end is not.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Calls `found` with each match (or the group of it) left to right until it returns false.
template <class Found>
void each_match(const icu::RegexPattern& pattern, std::string_view text, int group, Found&& found) {
  Utf8Input input(text);
  if (input.get() == nullptr) return;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
  if (U_FAILURE(status)) return;
  // The matcher is created without input and then reset onto the UTF-8 UText, so start64 and end64
  // return byte offsets into `text`.
  matcher->reset(input.get());
  // The loop ends when there is no further match, on the first ICU failure, or when `found`
  // returns false.
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int64_t begin = matcher->start64(group, status);
    const int64_t end = matcher->end64(group, status);
    if (U_FAILURE(status)) return;
    if (begin < 0) continue;  // the group took no part in this match
    if (!found(Span{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)})) return;
  }
}

std::string replaced(const icu::RegexPattern& pattern, std::string_view text, std::string_view replacement,
                     bool every) {
  std::string result;
  std::size_t copied = 0;
  // Appends the text between matches followed by the literal replacement, with `copied` marking
  // the end of the last match. Returning `every` stops after the first match when it is false.
  // Example: pattern "b", text "abcb", replacement "X" gives "aXcX" for every and "aXcb" for the
  // first match only.
  each_match(pattern, text, 0, [&](Span span) {
    result.append(text, copied, span.begin - copied);
    result += replacement;
    copied = span.end;
    return every;
  });
  // The tail after the last handled match, or the whole text when nothing matched or the UText
  // could not be opened.
  result.append(text, copied);
  return result;
}

}  // namespace

std::optional<std::string_view> Pattern::find(std::string_view text, int group) const {
  std::optional<std::string_view> first;
  // Keeps the first match in which the group took part, since each_match skips matches without it,
  // then stops the loop by returning false.
  each_match(*compiled_->pattern, text, group, [&](Span span) {
    first = text.substr(span.begin, span.end - span.begin);
    return false;
  });
  return first;
}

std::vector<std::string_view> Pattern::find_all(std::string_view text, int group) const {
  std::vector<std::string_view> all;
  // Returning true keeps the loop going, and matches where the group took no part are left out.
  each_match(*compiled_->pattern, text, group, [&](Span span) {
    all.push_back(text.substr(span.begin, span.end - span.begin));
    return true;
  });
  return all;
}

std::string Pattern::replace_first(std::string_view text, std::string_view replacement) const {
  return replaced(*compiled_->pattern, text, replacement, false);
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
  return replaced(*compiled_->pattern, text, replacement, true);
}

}  // namespace unicode
