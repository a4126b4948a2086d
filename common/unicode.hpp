// Unicode text helpers on UTF-8, backed by ICU: white space is the White_Space
// property, letters the Alphabetic property, lower-casing the full mapping, and
// patterns use ICU's Unicode-aware classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unicode {

// The character that starts at byte `i` of `text`, moving `i` past it. An
// ill-formed sequence reads as a negative value and is stepped over whole.
std::int32_t next(std::string_view text, std::size_t& i);

// The White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

// True when `text` is empty or only White_Space.
bool is_blank(std::string_view text);

// Full lower-case mapping, independent of any locale.
std::string lower(std::string_view text);

bool is_alphabetic(char32_t c);
// Alphabetic or numeric (decimal, letter-like and other numbers).
bool is_alphanumeric(char32_t c);

// True when some character of `text` is alphabetic.
bool has_alphabetic(std::string_view text);

// UTF-8 of UTF-16 code units; none when a surrogate is unpaired.
std::optional<std::string> from_utf16(std::u16string_view units);

// `bytes` as text, each ill-formed UTF-8 sequence (as `next` steps over it)
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `count` characters (Unicode scalar values) of `text`.
std::string_view prefix(std::string_view text, std::size_t count);

// A regular expression compiled once and shared, on ICU's engine: `\d` is any
// decimal digit, `\b` a Unicode word boundary. Write white space as
// `\p{White_Space}` (ICU's `\s` is a narrower set). Matching is thread-safe.
class Pattern {
 public:
  // A pattern is program text: one that does not compile aborts the process.
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the pattern matches somewhere in `text` (UTF-8).
  bool search(std::string_view text) const;

  // The first match in `text`, or capture group `group` of it; none when
  // nothing matches or the group took no part. Views point into `text`.
  std::optional<std::string_view> find(std::string_view text, int group = 0) const;
  // Every non-overlapping match from left to right (or that group of each).
  std::vector<std::string_view> find_all(std::string_view text, int group = 0) const;
  // `text` with the first match, or every match, replaced by `replacement`
  // taken literally.
  std::string replace_first(std::string_view text, std::string_view replacement) const;
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace unicode
