// Message rows of the chat database tool: the shared select, the record made
// from each result row, and the recovery of text from archived bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace chatdata {

// The message select that the sub-commands extend with their own WHERE,
// ORDER BY and LIMIT. Its twelve columns are read by position.
inline constexpr std::string_view MESSAGE_SELECT =
    "SELECT m.ROWID, m.guid, m.text, m.attributedBody, m.is_from_me,\n"
    "        m.is_read, CAST(m.date_read AS TEXT),\n"
    "        m.service, m.error, m.is_sent, CAST(m.date AS TEXT), h.id\n"
    " FROM message m\n"
    " LEFT JOIN handle h ON m.handle_id = h.ROWID";

struct MessageRow {
  std::int64_t rowid = 0;
  std::string guid;
  std::string text;
  bool isFromMe = false;
  bool isRead = false;
  std::string dateRead;  // empty when never read
  std::string service;
  std::int64_t error = 0;
  bool isSent = false;
  std::string handle;
  std::string createdAt;
  std::string dateNs;  // the raw time stamp text
};

// One result row of MESSAGE_SELECT. Reading is strict: a NULL row id, another
// storage class than expected or text that is not UTF-8 throws the database
// layer's error.
MessageRow parse_message_row(const sqlite::Statement& row);

// The text of an archived attributed string, recovered from its printable
// ASCII runs; empty when nothing fits.
std::string extract_attributed_text(std::string_view blob);

// How much `s` looks like message text rather than archive vocabulary; -1
// rejects it.
std::int32_t score_message_run(std::string_view s);

// `x` without a leading clock time, archive residue and length marker.
std::string strip_typedstream_prefix(std::string_view x);

// A Messages time stamp (nanoseconds since 2001-01-01 UTC, as text) as RFC
// 3339 with nine fraction digits, kept to the millisecond; the current time
// when the text is not a 64-bit integer.
std::string apple_date_to_iso(std::string_view x);

// The read time of a `date_read` value; empty when it is NULL, "" or "0"
// (never read).
std::string read_time(const std::optional<std::string>& date_read);

tidewick::Json to_json(const MessageRow& row);
tidewick::Json to_json(const std::vector<MessageRow>& rows);

}  // namespace chatdata
