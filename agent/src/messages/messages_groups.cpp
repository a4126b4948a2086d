// The group chat readers of the Messages database.
#include "agent/src/messages/messages.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/unicode.hpp"

namespace messages {

using tidewick::Error;
using tidewick::Json;

namespace {

// The LEFT JOINs keep a group with no participant rows as one row with NULL handle columns.
// Ordering by chat row id, then handle id, keeps each chat's rows together and its members
// ascending, and groups() depends on both.
constexpr const char* kGroupsSql =
    "SELECT c.ROWID, c.guid, c.display_name, h.id, ch.handle_id\n"
    "FROM chat c\n"
    "LEFT JOIN chat_handle_join ch ON ch.chat_id=c.ROWID\n"
    "LEFT JOIN handle h ON h.ROWID=ch.handle_id\n"
    "WHERE instr(c.guid, ';+;') > 0\n"
    "ORDER BY c.ROWID, h.id";

// Two rows are enough to tell one match from several; group_id refuses the second.
constexpr const char* kGroupIdSql = "SELECT ROWID FROM chat WHERE guid=? LIMIT 2";

// The newest 50 by date, with the row id breaking ties; group_history reverses them afterwards.
// Column 6 is the row's attachment count.
constexpr const char* kGroupHistorySql =
    "SELECT m.guid,m.is_from_me,h.id,m.text,m.attributedBody,m.date,\n"
    "(SELECT COUNT(*) FROM message_attachment_join a WHERE a.message_id=m.ROWID)\n"
    "FROM chat_message_join j JOIN message m ON m.ROWID=j.message_id LEFT JOIN handle h ON h.ROWID=m.handle_id\n"
    "WHERE j.chat_id=? ORDER BY m.date DESC,m.ROWID DESC LIMIT 50";

// One row more than may be searched, so an over-long search is noticed.
constexpr std::int64_t kReceiptSearchRows = 100;
// 101 is kReceiptSearchRows plus one, so the check in the loop can notice a search that runs too
// long. The subquery counts the chats that hold each message.
constexpr const char* kGroupTextSql =
    "SELECT m.guid,m.text,m.attributedBody,(SELECT COUNT(*) FROM chat_message_join a WHERE a.message_id=m.ROWID)\n"
    "FROM chat_message_join j JOIN message m ON m.ROWID=j.message_id\n"
    "WHERE j.chat_id=? AND m.ROWID>? AND m.is_from_me=1 ORDER BY m.ROWID LIMIT 101";

// "service;+;identifier": the kind mark in the second field says group.
bool group_guid(std::string_view guid) {
  // Example: "iMessage;+;chat42" leaves rest "+;chat42", whose text before its ';' is "+", so it
  // is a group; "SMS;-;+15550100" gives "-", so it is not.
  const auto parts = split_chat_guid(guid);
  return parts && parts->rest.substr(0, parts->rest.find(';')) == "+";
}

}  // namespace

std::vector<Group> Messages::groups() {
  std::vector<Group> result;
  sqlite::Use rows(cached(kGroupsSql));
  while (rows->step()) {
    const std::int64_t chat_id = rows->read_int64(0);
    // A new Group starts whenever the chat id changes, which works only because the statement
    // sorts by chat row id.
    if (result.empty() || result.back().chat_id != chat_id) {
      result.push_back({chat_id, rows->read_text(1), rows->read_optional_text(2), {}});
    }
    // A NULL handle_id means the LEFT JOIN found no participant, so the group stays with empty
    // members.
    if (!rows->read_optional_int64(4)) continue;  // a group without participant rows
    std::string address = rows->read_text(3);
    // A blank address fails the whole list instead of skipping the member.
    if (unicode::is_blank(address)) throw Error("Missing group participant address");
    result.back().members.push_back(std::move(address));
  }
  return result;
}

std::int64_t Messages::group_id(const std::string& guid) {
  // The GUID's shape is checked before any query, so a direct chat's GUID is refused even when it
  // exists.
  if (!group_guid(guid)) throw Error("Select an existing Messages group");
  sqlite::Use rows(cached(kGroupIdSql));
  rows->bind(1, guid);
  std::optional<std::int64_t> found;
  if (rows->step()) found = rows->read_int64(0);
  // Both no row and a second row fail with the same error.
  if (!found || rows->step()) throw Error("Messages group unavailable or ambiguous");
  return *found;
}

Json Messages::group_history(const std::string& guid) {
  // group_id throws for a non-group or ambiguous GUID, so history never reads an unresolved chat.
  const std::int64_t chat_id = group_id(guid);
  Json entries = Json::array();
  sqlite::Use rows(cached(kGroupHistorySql));
  rows->bind(1, chat_id);
  // A row that cannot be read is passed over, as the inbox sync passes it;
  // so is one whose direction or date the batch reader would refuse.
  const auto entry = [&]() -> std::optional<Json> {
    const std::string message_guid = rows->read_text(0);
    const std::int64_t from_me = rows->read_int64(1);
    // A direction other than 0 or 1 drops the row instead of guessing.
    if (from_me != 0 && from_me != 1) return std::nullopt;
    const std::optional<std::string> sender = rows->read_optional_text(2);
    // A reaction's text takes precedence; the text and body columns are decoded only when the row
    // is not a reaction.
    std::optional<std::string> body = reaction(message_guid);
    if (!body) body = text(rows->read_optional_text(3), rows->read_optional_blob(4));
    const std::int64_t date = rows->read_int64(5);
    // apple_time_ms expects a positive date, so zero and negative dates are dropped here.
    if (date < 1) return std::nullopt;
    return Json{{"at", apple_time_ms(date)}, {"attachments", rows->read_int64(6)},
                {"body", std::move(*body)},  {"id", message_guid},
                {"outgoing", from_me == 1},  {"sender", sender ? Json(*sender) : Json(nullptr)}};
  };
  while (rows->step()) {
    // readable rethrows any error that is not row damage, so a database failure still fails the
    // whole call.
    if (std::optional<Json> read = readable<Json>(entry)) entries.push_back(std::move(*read));
  }
  // The statement gives newest first; reversing gives oldest first, e.g. dates 30, 20, 10 become
  // 10, 20, 30.
  std::reverse(entries.begin(), entries.end());
  return Json{{"messages", std::move(entries)}};
}

std::optional<std::string> Messages::find_group_text_guid(std::int64_t chat_id, const std::string& text,
                                                          std::int64_t after_row) {
  const std::string_view wanted = unicode::trim(text);
  std::optional<std::string> found;
  sqlite::Use rows(cached(kGroupTextSql));
  rows->bind(1, chat_id).bind(2, after_row);
  std::int64_t seen = 0;
  while (rows->step()) {
    // The 101st row throws instead of returning a partial answer.
    if (++seen > kReceiptSearchRows) throw Error("Group receipt search exceeded its row limit");
    std::string guid = rows->read_text(0);
    // This is not wrapped in readable, so a body that cannot be decoded fails the whole search.
    const std::string decoded = messages::text(rows->read_optional_text(1), rows->read_optional_blob(2));
    if (unicode::trim(decoded) != wanted) continue;
    // Only rows with matching text reach here. A message held by more than one chat, or a second
    // match, counts as ambiguous.
    if (rows->read_int64(3) != 1 || found) throw Error("Ambiguous group receipt");
    found = std::move(guid);
  }
  return found;
}

}  // namespace messages
