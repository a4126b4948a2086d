/*
 * Turns result rows of the shared message select into MessageRow records and then into JSON. When
 * the plain text column is blank, the text is recovered from the archived body instead.
 * parse_message_row reads the twelve columns by position and, only for a blank text, calls
 * extract_attributed_text. That function splits the blob into printable runs and scores each with
 * score_message_run. It joins neighbouring accepted runs into stretches, keeps the best-scoring
 * candidate and cleans it with strip_typedstream_prefix. Time stamps go through apple_date_to_iso,
 * which counts from the 2001 epoch and formats with rfc3339.
 */
#include "redavu/src/rows.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "redavu/src/matching.hpp"

namespace chatdata {

// Breaks the build whenever the select text changes length, so an edit to MESSAGE_SELECT cannot
// slip past the positional column reads in parse_message_row.
static_assert(MESSAGE_SELECT.size() == 236);

namespace {

using tidewick::Json;

// A NULL column and 0 both read as false; any other value, negative ones included, reads as true.
bool flag(const std::optional<std::int64_t>& value) { return value.value_or(0) != 0; }

// Bytes that a run of archived text may hold: printable ASCII, tab, line feed
// and carriage return.
bool printable(unsigned char byte) {
  // Every byte from 0x80 up breaks a run, so each run handed on is pure ASCII.
  return (byte >= 0x20 && byte <= 0x7E) || byte == 0x09 || byte == 0x0A || byte == 0x0D;
}

// Class names and keys of the archive itself, never message text.
constexpr std::array<std::string_view, 19> kArchiveWords = {
    "NSObject",    "NSString",    "NSDictionary", "NSAttributed", "NSMutable",     "NSValue",  "NSNumber",
    "streamtyped", "PhoneNumber", "$classname",   "$archiver",    "$version",      "$objects", "$top",
    "__kIM",       "NS.range",    "NS.special",   "classname",    "AttributeName",
};

// Negative results of unicode::next are turned away before the cast to char32_t.
bool alphanumeric(std::int32_t c) { return c >= 0 && unicode::is_alphanumeric(static_cast<char32_t>(c)); }

// At least `wanted` alphanumeric characters in `text`.
bool has_alphanumerics(std::string_view text, int wanted) {
  int found = 0;
  // Stops as soon as `wanted` characters are seen; for example "a-b-c" satisfies 3 after reading
  // the final "c". With `wanted` at 0 or below, nothing is read and the result is true.
  for (std::size_t i = 0; i < text.size() && found < wanted;) {
    if (alphanumeric(unicode::next(text, i))) ++found;
  }
  return found >= wanted;
}

// Characters that are neither alphanumeric nor white space.
std::int64_t punctuation(std::string_view text) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::int32_t c = unicode::next(text, i);
    // Counts code points, not bytes; a negative value from unicode::next is neither alphanumeric
    // nor white space, so it counts here.
    if (!alphanumeric(c) && !(c >= 0 && unicode::is_white_space(static_cast<char32_t>(c)))) ++count;
  }
  return count;
}

// A candidate text and its score: either a joined group of consecutive accepted runs or the single
// best run.
struct Stretch {
  std::string text;
  std::int32_t score;
};

// The printable runs of at least two bytes, in order.
std::vector<std::string_view> printable_runs(std::string_view blob) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  // Runs to one past the end so that a trailing run is closed at i == size. For example, "ab\x01c"
  // yields only "ab", because "c" alone is shorter than two bytes. Setting start to i + 1 skips
  // the breaking byte.
  for (std::size_t i = 0; i <= blob.size(); ++i) {
    if (i < blob.size() && printable(static_cast<unsigned char>(blob[i]))) continue;
    if (i - start >= 2) runs.push_back(blob.substr(start, i - start));
    start = i + 1;
  }
  return runs;
}

// Whole seconds and the fraction in nine digits, UTC. Messages times reach
// beyond the range of 64-bit nanoseconds since 1970, so `at` keeps its own unit.
template <class Duration>
std::string rfc3339(std::chrono::sys_time<Duration> at) {
  using namespace std::chrono;
  // Flooring to whole days keeps the time of day non-negative even for instants before 1970, so
  // hh_mm_ss never sees a negative span.
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<Duration> time(at - day);
  // The fraction is zero-padded to nine digits, so 1.5 seconds prints its fraction as 500000000.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(),
                     duration_cast<nanoseconds>(time.subseconds()).count());
}

}  // namespace

MessageRow parse_message_row(const sqlite::Statement& row) {
  MessageRow message;
  // Column order follows MESSAGE_SELECT: 0 ROWID, 1 guid, 2 text, 3 attributedBody, 4 is_from_me,
  // 5 is_read, 6 date_read, 7 service, 8 error, 9 is_sent, 10 date, 11 h.id.
  message.rowid = row.read_int64(0);
  message.guid = row.read_optional_text(1).value_or("");
  const std::optional<std::string> text = row.read_optional_text(2);
  const std::optional<std::string> body = row.read_optional_blob(3);
  message.text = unicode::trim(text.value_or(""));
  // The body is decoded only when the trimmed text is empty; a text made only of white space also
  // counts as empty.
  if (message.text.empty() && body) message.text = extract_attributed_text(*body);
  message.isFromMe = flag(row.read_optional_int64(4));
  message.isRead = flag(row.read_optional_int64(5));
  message.dateRead = read_time(row.read_optional_text(6));
  message.service = row.read_optional_text(7).value_or("");
  message.error = row.read_optional_int64(8).value_or(0);
  message.isSent = flag(row.read_optional_int64(9));
  message.dateNs = row.read_optional_text(10).value_or("");
  // An empty or non-integer date column yields the current time here, not an empty string.
  message.createdAt = apple_date_to_iso(message.dateNs);
  message.handle = row.read_optional_text(11).value_or("");
  return message;
}

std::int32_t score_message_run(std::string_view s) {
  const bool plain = is_ascii(s);
  const std::string_view t = unicode::trim(s);
  // Rejection tests use the trimmed text, but the score below uses `s` as given, so surrounding
  // blanks add to its length.
  if (t.size() < 2) return -1;
  // ASCII input takes the hand-written matchers, which answer as the patterns do; other input pays
  // for ICU.
  if (plain ? ascii::ns_prefix(t) : RE_NS_PREFIX().search(t)) return -1;
  // Plain, case-sensitive substring search, so an archive word rejects the run even inside a
  // longer word.
  for (std::string_view word : kArchiveWords) {
    if (t.find(word) != std::string_view::npos) return -1;
  }
  if (!has_alphanumerics(t, 3)) return -1;

  auto score = static_cast<std::int32_t>(s.size());
  if (s.find('\n') != std::string_view::npos) score += 40;
  if (plain ? ascii::word(s) : RE_WORD().search(s)) score += 20;
  if (plain ? ascii::url(s) : RE_URL().search(s)) score += 30;
  if (plain ? ascii::otp_word(s) : RE_OTP_WORD().search(s)) score += 25;
  // Punctuation characters are measured against bytes, in whole percent. For "ab1!!!!" the base is
  // 7, and 4 * 100 / 7 = 57 exceeds 40, so 30 comes off.
  if (punctuation(s) * 100 / static_cast<std::int64_t>(s.size()) > 40) score -= 30;
  return score;
}

std::string extract_attributed_text(std::string_view blob) {
  if (blob.empty()) return {};
  const std::vector<std::string_view> runs = printable_runs(blob);
  std::vector<std::int32_t> scores;
  scores.reserve(runs.size());

  std::vector<Stretch> stretches;
  std::vector<std::string_view> pending;
  // Joins the pending runs with nothing between them, collapses and trims the result, and scores
  // it again. Each joined run adds 8, so three runs gain 24.
  const auto close = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (std::string_view part : pending) joined += part;
    const std::string collapsed =
        is_ascii(joined) ? ascii::collapse_blanks(joined) : RE_COLLAPSE_WS().replace_all(joined, " ");
    const std::string_view text = unicode::trim(collapsed);
    if (!text.empty()) {
      stretches.push_back({std::string(text), score_message_run(text) + 8 * static_cast<std::int32_t>(pending.size())});
    }
    pending.clear();
  };
  for (std::string_view run : runs) {
    scores.push_back(score_message_run(run));
    if (scores.back() < 0) {
      // A rejected run ends the current group, so stretches never span archive words or runs
      // shorter than two bytes.
      close();
    } else {
      pending.push_back(run);
    }
  }
  close();

  // The best single run, first among equals, competes as it is.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Strictly greater, so the earliest of equally scored runs is kept.
    if (scores[i] >= 0 && (!best || scores[i] > scores[*best])) best = i;
  }
  // The single run is kept raw, neither collapsed nor trimmed, and is added after all stretches.
  if (best) stretches.push_back({std::string(runs[*best]), scores[*best]});

  if (stretches.empty()) return {};
  const Stretch* chosen = &stretches.front();
  for (const Stretch& stretch : stretches) {
    // Strictly greater, so on a tie a joined stretch, which comes first, beats the single run.
    if (stretch.score > chosen->score) chosen = &stretch;
  }
  return strip_typedstream_prefix(chosen->text);
}

std::string strip_typedstream_prefix(std::string_view x) {
  // ascii::time_prefix gives the length of a match that can only sit at the start, so cutting that
  // many bytes equals the ICU replace_first.
  const std::string untimed =
      is_ascii(x) ? std::string(x.substr(ascii::time_prefix(x))) : RE_TIME_PREFIX().replace_first(x, "");
  std::string_view text = unicode::trim(untimed);

  // Archive residue before the text: anything up to a letter, digit, "#" or "[".
  std::size_t start = text.size();
  // When no letter, digit, "#" or "[" occurs, start stays at the end and the result is empty.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const std::int32_t c = unicode::next(text, i);
    if (alphanumeric(c) || c == '#' || c == '[') {
      start = at;
      break;
    }
  }
  text.remove_prefix(start);

  // A letter right before a digit or "[" is the archive's length marker.
  std::size_t second = 0;
  const std::int32_t first = text.empty() ? -1 : unicode::next(text, second);
  if (first >= 0 && second < text.size() && unicode::is_alphabetic(static_cast<char32_t>(first))) {
    const char next = text[second];
    if ((next >= '0' && next <= '9') || next == '[') text.remove_prefix(second);
  }
  return std::string(unicode::trim(text));
}

std::string apple_date_to_iso(std::string_view x) {
  using namespace std::chrono;
  // Only the text before the first "." is parsed; with no "." the whole text is used. For example,
  // "1500000000.9" becomes 1500 ms after the epoch, and "-1500000" becomes -1 ms.
  const std::string_view whole = x.substr(0, x.find('.'));
  const std::optional<std::int64_t> nanos = tidewick::parse_int64(unicode::trim(whole));
  if (!nanos) return rfc3339(system_clock::now());
  // Kept to the millisecond; the division truncates toward zero.
  constexpr sys_days kAppleEpoch = 2001y / January / 1;
  return rfc3339(kAppleEpoch + milliseconds(*nanos / 1'000'000));
}

std::string read_time(const std::optional<std::string>& date_read) {
  if (!date_read || date_read->empty() || *date_read == "0") return {};
  return apple_date_to_iso(*date_read);
}

Json to_json(const MessageRow& row) {
  Json out = Json::object();
  out["rowid"] = row.rowid;
  out["guid"] = row.guid;
  out["text"] = row.text;
  out["isFromMe"] = row.isFromMe;
  out["isRead"] = row.isRead;
  // Every other field is always written; dateRead is omitted when the message was never read.
  if (!row.dateRead.empty()) out["dateRead"] = row.dateRead;
  out["service"] = row.service;
  out["error"] = row.error;
  out["isSent"] = row.isSent;
  out["handle"] = row.handle;
  out["createdAt"] = row.createdAt;
  out["dateNs"] = row.dateNs;
  return out;
}

Json to_json(const std::vector<MessageRow>& rows) {
  Json out = Json::array();
  // One object per row, in the order the rows were given.
  for (const MessageRow& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace chatdata
