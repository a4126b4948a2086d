/*
 * Implements the search sub-commands and the text and address helpers they share. messages_after
 * and find_outbound add their own WHERE tails to MESSAGE_SELECT and read rows through
 * parse_message_row. find_outbound walks candidates newest first and stops at the first one
 * WantedText accepts. whois tallies the services of recent outgoing rows from its own smaller
 * query. read_status binds up to kMaxGuids GUIDs into a placeholder list. Handles match an address
 * exactly, or through the LIKE pattern from address_pattern, tried against both the stored id and
 * the id with "+" removed.
 */
#include "redavu/src/search.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "common/unicode.hpp"
#include "redavu/src/matching.hpp"
#include "redavu/src/rows.hpp"

namespace chatdata {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

namespace {

// ?1 is an exclusive lower bound on ROWID and ?2 the row limit; rows come back oldest first.
constexpr std::string_view kAfterTail = " WHERE m.ROWID > ?1 ORDER BY m.ROWID ASC LIMIT ?2";

// The date is compared as text, so ?1 must be the same kind of decimal string. ?3 and ?4 both take
// the address pattern; the second is tried against the handle with "+" removed.
constexpr std::string_view kOutboundTail =
    " WHERE m.is_from_me = 1\n"
    "           AND CAST(m.date AS TEXT) >= ?1\n"
    "           AND (h.id = ?2 OR h.id LIKE ?3 OR replace(h.id, '+', '') LIKE ?4)\n"
    "         ORDER BY m.ROWID DESC\n"
    "         LIMIT ?5";

// An inner join, so outgoing rows with no handle are never counted.
constexpr std::string_view kWhoisSql =
    "SELECT m.service, m.error, m.is_sent\n"
    "             FROM message m\n"
    "             JOIN handle h ON m.handle_id = h.ROWID\n"
    "             WHERE m.is_from_me = 1\n"
    "               AND (h.id = ?1 OR h.id LIKE ?2 OR replace(h.id, '+', '') LIKE ?3)\n"
    "             ORDER BY m.ROWID DESC\n"
    "             LIMIT ?4";

// read_status appends the numbered placeholders and the closing parenthesis.
constexpr std::string_view kReadStatusHead =
    "SELECT m.guid, m.is_read, CAST(m.date_read AS TEXT)\n"
    "         FROM message m WHERE m.guid IN (";

constexpr std::size_t kMaxGuids = 200;

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// A needle counts when it is long enough to be distinctive, or is a whole code.
bool distinctive(std::string_view needle, std::size_t length) {
  // Below the length, a needle counts only when RE_EXACT_CODE finds a match in it.
  return needle.size() >= length || RE_EXACT_CODE().search(needle);
}

Json hit_object(const MessageRow& row) {
  Json hit = Json::object();
  hit["createdAt"] = row.createdAt;
  hit["error"] = row.error;
  hit["guid"] = row.guid;
  hit["isSent"] = row.isSent;
  // True only for a row with no error that is marked sent.
  hit["ok"] = row.error == 0 && row.isSent;
  hit["rowid"] = row.rowid;
  hit["service"] = row.service;
  hit["text"] = row.text;
  return hit;
}

struct Services {
  std::string service;
  std::string sendhelm;
};

// The winner is a lower-cased service name. Anything other than the three known names, or no
// winner at all, is reported as unknown. An rcs winner is reported as rcs but with the sendhelm
// value "auto".
Services reported_services(const std::optional<std::string>& winner) {
  if (winner == "imessage") return {"imessage", "imessage"};
  if (winner == "sms") return {"sms", "sms"};
  if (winner == "rcs") return {"rcs", "auto"};
  return {"unknown", "auto"};
}

struct Status {
  std::string guid;
  bool isRead = false;
  std::string dateRead;
};

}  // namespace

WantedText::WantedText(std::string_view text)
    : want(collapse_ws(unicode::trim(text))), needles(delivery_match_needles(unicode::trim(text))) {}

// Tries three tests in order: containment either way of the collapsed texts, then the wanted
// needles of at least 6 bytes found in the stored text, then the stored text's needles of at least
// 8 bytes found in the wanted text. For example, stored "Your  code 1234 " collapses to "Your code
// 1234" and matches that want on the first test.
bool WantedText::matches(std::string_view stored) const {
  const std::string stripped = strip_typedstream_prefix(unicode::trim(stored));
  const std::string cleaned = collapse_ws(stripped);
  // An empty cleaned text never matches, although it would be contained in any want.
  if (cleaned.empty()) return false;
  if (contains(cleaned, want) || contains(want, cleaned)) return true;
  for (const std::string& needle : needles) {
    if (distinctive(needle, 6) && contains(cleaned, needle)) return true;
  }
  for (const std::string& needle : delivery_match_needles(stripped)) {
    if (distinctive(needle, 8) && contains(want, needle)) return true;
  }
  return false;
}

std::optional<std::string> address_pattern(std::string_view address) {
  std::string digits = digits_only(address);
  if (digits.empty()) return std::nullopt;
  // Keeps the last ten digits. For example, "+1 234-567-8901" gives the digits "12345678901",
  // which become "%2345678901".
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return "%" + digits;
}

std::string apple_ns_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  constexpr sys_days kAppleEpoch = 2001y / January / 1;
  // duration_cast truncates toward zero before scaling, so 1.5 seconds after the epoch becomes
  // "1500000000".
  const milliseconds since = duration_cast<milliseconds>(at - kAppleEpoch);
  return std::to_string(since.count() * 1'000'000);
}

std::vector<std::string> guid_list(std::string_view guids) {
  std::vector<std::string> list;
  // Stops once 200 non-empty pieces are kept and ignores the rest. For example, "a, ,b,," gives
  // ["a", "b"], and an empty value gives no pieces.
  while (list.size() < kMaxGuids) {
    const auto comma = guids.find(',');
    const std::string_view piece = unicode::trim(guids.substr(0, comma));
    if (!piece.empty()) list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    guids.remove_prefix(comma + 1);
  }
  return list;
}

Json messages_after(const MessagesAfterArgs& args, const fs::path& database) {
  // rowid is used only when after is 0 and rowid is positive: after 0 with rowid 50 starts at 50,
  // while after 10 with rowid 50 starts at 10.
  const std::int64_t start = args.after == 0 && args.rowid > 0 ? args.rowid : args.after;
  // A limit of 0 becomes 1, and 1000 becomes 500.
  const std::int64_t limit = std::clamp<std::int64_t>(args.limit, 1, 500);
  sqlite::Database db = open_ro(database);
  sqlite::Statement query = db.prepare(std::string(MESSAGE_SELECT) + std::string(kAfterTail));
  sqlite::Use use(query);
  query.bind(1, start).bind(2, limit);
  std::vector<MessageRow> rows;
  while (query.step()) rows.push_back(parse_message_row(query));
  Json out = Json::object();
  out["ok"] = true;
  out["messages"] = to_json(rows);
  return out;
}

Json find_outbound(const FindOutboundArgs& args, const fs::path& database) {
  // A text made only of white space counts as missing.
  if (args.to.empty() || unicode::is_blank(args.text)) throw Error("--to and --text required");
  std::string since;
  // A since-ns given as blanks falls back to the default window of 120 seconds before now.
  if (args.since_ns && !unicode::is_blank(*args.since_ns)) {
    since = unicode::trim(*args.since_ns);
  } else {
    since = apple_ns_text(std::chrono::system_clock::now() - std::chrono::seconds(120));
  }
  // Raised to at least 1; there is no upper bound here.
  const std::int64_t limit = std::max<std::int64_t>(args.limit, 1);
  const std::optional<std::string> pattern = address_pattern(args.to);

  sqlite::Database db = open_ro(database);
  sqlite::Statement query = db.prepare(std::string(MESSAGE_SELECT) + std::string(kOutboundTail));
  sqlite::Use use(query);
  query.bind(1, since).bind(2, args.to).bind(3, pattern).bind(4, pattern).bind(5, limit);

  const WantedText wanted(args.text);
  Json out = Json::object();
  out["ok"] = true;
  out["hit"] = nullptr;
  while (query.step()) {
    const MessageRow row = parse_message_row(query);
    // Rows arrive newest first, so the first accepted row is the newest match; later rows are not
    // read.
    if (wanted.matches(row.text)) {
      out["hit"] = hit_object(row);
      break;
    }
  }
  return out;
}

Json whois(const WhoisArgs& args, const fs::path& database) {
  if (args.address.empty()) throw Error("--address required");
  const std::optional<std::string> pattern = address_pattern(args.address);
  sqlite::Database db = open_ro(database);
  sqlite::Statement query = db.prepare(kWhoisSql);

  // An ordered map, so iteration is in byte order, which the tie rule below relies on.
  std::map<std::string, std::int64_t> tally;
  // One pass over the recent outgoing rows; returns how many there were.
  const auto pass = [&](bool sent_only) {
    sqlite::Use use(query);
    query.bind(1, args.address).bind(2, pattern).bind(3, pattern).bind(4, args.lookback);
    std::int64_t rows = 0;
    while (query.step()) {
      const std::optional<std::string> service = query.read_optional_text(0);
      const std::optional<std::int64_t> error = query.read_optional_int64(1);
      const std::optional<std::int64_t> sent = query.read_optional_int64(2);
      ++rows;
      // In the first pass, only rows with no error that are marked sent enter the tally.
      if (sent_only && !(error.value_or(0) == 0 && sent.value_or(0) != 0)) continue;
      ++tally[unicode::lower(service.value_or(""))];
    }
    return rows;
  };
  const std::int64_t known = pass(true);
  // When every recent send failed, the services tried still tell the most.
  if (tally.empty() && known > 0) pass(false);

  // Ties go to the first service in byte order, so the answer is stable.
  std::optional<std::string> winner;
  std::int64_t samples = 0;
  // Strictly greater, so for a tally of imessage 3 and sms 3 the winner is imessage. With no rows,
  // samples stays 0 and there is no winner.
  for (const auto& [service, count] : tally) {
    if (count > samples) {
      winner = service;
      samples = count;
    }
  }
  const Services services = reported_services(winner);
  Json out = Json::object();
  out["ok"] = true;
  out["address"] = args.address;
  out["service"] = services.service;
  out["sendhelmService"] = services.sendhelm;
  // Any recent outgoing row makes the address known, even when every send failed.
  out["known"] = known > 0;
  out["source"] = "chat.db";
  out["samples"] = samples;
  return out;
}

Json read_status(const ReadStatusArgs& args, const fs::path& database) {
  const std::vector<std::string> guids = guid_list(args.guids);
  if (guids.empty()) throw Error("--guids required");

  // Only placeholders go into the statement text; the GUIDs are bound.
  std::string sql(kReadStatusHead);
  // Three GUIDs give "?1,?2,?3".
  for (std::size_t i = 1; i <= guids.size(); ++i) sql += (i == 1 ? "?" : ",?") + std::to_string(i);
  sql += ")";

  sqlite::Database db = open_ro(database);
  sqlite::Statement query = db.prepare(sql);
  sqlite::Use use(query);
  for (std::size_t i = 0; i < guids.size(); ++i) query.bind(static_cast<int>(i) + 1, guids[i]);

  std::unordered_map<std::string, Status> found;
  while (query.step()) {
    Status status;
    status.guid = query.read_text(0);
    status.isRead = query.read_optional_int64(1).value_or(0) != 0;
    status.dateRead = read_time(query.read_optional_text(2));
    // When two rows share a GUID, the later one replaces the earlier.
    found[status.guid] = std::move(status);
  }

  Json statuses = Json::array();
  for (const std::string& guid : guids) {
    // A GUID asked for twice is answered twice.
    const auto it = found.find(guid);
    // A GUID with no row is reported unread and without dateRead.
    const Status status = it != found.end() ? it->second : Status{guid, false, ""};
    Json entry = Json::object();
    entry["guid"] = status.guid;
    entry["isRead"] = status.isRead;
    if (!status.dateRead.empty()) entry["dateRead"] = status.dateRead;
    statuses.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["statuses"] = statuses;
  return out;
}

}  // namespace chatdata
