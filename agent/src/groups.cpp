/*
 * Lists Messages group chats, matching their members to approved contact links, reads a group's
 * recent history, and finds the outgoing message that matches a sent group text. The SQL texts in
 * the anonymous namespace run through the reader's statement cache in the Messages methods at the
 * end. group_id gates history: it checks the guid shape and requires exactly one matching chat
 * row. The receipt search caps its rows, so it stops with an error instead of scanning without
 * bound.
 */
#include "groups.hpp"

#include <algorithm>
#include <map>

#include "api.hpp"
#include "error.hpp"
#include "unicode.hpp"

namespace groups {

using tidewick::Error;
using tidewick::Json;

namespace {

// The left joins keep a group with no participant rows as a single row with null handle columns.
// Ordering by chat ROWID keeps all rows of one chat together, which groups() needs to fold them
// into one Group.
constexpr const char* kGroupsSql =
    "SELECT c.ROWID, c.guid, c.display_name, h.id, ch.handle_id\n"
    "FROM chat c\n"
    "LEFT JOIN chat_handle_join ch ON ch.chat_id=c.ROWID\n"
    "LEFT JOIN handle h ON h.ROWID=ch.handle_id\n"
    "WHERE instr(c.guid, ';+;') > 0\n"
    "ORDER BY c.ROWID, h.id";

// LIMIT 2 rather than 1, so group_id can see a second row and refuse a guid that names more than
// one chat.
constexpr const char* kGroupIdSql = "SELECT ROWID FROM chat WHERE guid=? LIMIT 2";

// Takes the newest 50, so the limit keeps the most recent messages; group_history then reverses
// them into oldest-first order. The subquery counts attachments per message.
constexpr const char* kGroupHistorySql =
    "SELECT m.guid,m.is_from_me,h.id,m.text,m.attributedBody,m.date,\n"
    "(SELECT COUNT(*) FROM message_attachment_join a WHERE a.message_id=m.ROWID)\n"
    "FROM chat_message_join j JOIN message m ON m.ROWID=j.message_id LEFT JOIN handle h ON h.ROWID=m.handle_id\n"
    "WHERE j.chat_id=? ORDER BY m.date DESC,m.ROWID DESC LIMIT 50";

// One row more than may be searched, so an over-long search is noticed.
constexpr std::int64_t kReceiptSearchRows = 100;
// The limit of 101 is one above kReceiptSearchRows, so a 101st row trips the check. The fourth
// column counts the chats the message is joined to; a match is accepted only when that count is 1.
constexpr const char* kGroupTextSql =
    "SELECT m.guid,m.text,m.attributedBody,(SELECT COUNT(*) FROM chat_message_join a WHERE a.message_id=m.ROWID)\n"
    "FROM chat_message_join j JOIN message m ON m.ROWID=j.message_id\n"
    "WHERE j.chat_id=? AND m.ROWID>? AND m.is_from_me=1 ORDER BY m.ROWID LIMIT 101";

// "service;+;identifier": the kind mark in the second field says group.
bool group_guid(std::string_view guid) {
  // For example, "iMessage;+;chat1" gives rest "+;chat1", whose first field is "+", so true.
  // "SMS;-;x" gives "-" and false, and text with no ';' is false.
  const auto first = guid.find(';');
  if (first == std::string_view::npos) return false;
  const std::string_view rest = guid.substr(first + 1);
  return rest.substr(0, rest.find(';')) == "+";
}

}  // namespace

GroupReply GroupReply::parse(std::string_view json) {
  const Json value = tidewick::parse_json(json);
  if (!value.is_object()) {
    throw Error("invalid type: " + std::string(value.type_name()) + ", expected struct GroupReply");
  }
  // Any key other than these three is refused. All three are required, and every element of
  // members must be a string.
  tidewick::only_members(value, {"requestId", "members", "text"});
  GroupReply reply;
  reply.request_id = tidewick::string_field(tidewick::required_member(value, "requestId"), "requestId");
  const Json& members = tidewick::required_member(value, "members");
  if (!members.is_array()) {
    throw Error("invalid type: " + std::string(members.type_name()) + ", expected a sequence for `members`");
  }
  for (const Json& member : members) reply.members.push_back(tidewick::string_field(member, "members"));
  reply.text = tidewick::string_field(tidewick::required_member(value, "text"), "text");
  return reply;
}

// Delivered and read collapse into "sent", so the label says only whether the message left. The
// final return covers values outside the listed enumerators.
std::string_view status_label(receipts::Status status) {
  switch (status) {
    case receipts::Status::not_sent: return "not_sent";
    case receipts::Status::sent:
    case receipts::Status::delivered:
    case receipts::Status::read: return "sent";
    case receipts::Status::failed: return "failed";
    case receipts::Status::unknown: return "unknown";
  }
  return "unknown";
}

std::vector<std::string> participants(messages::Messages& reader, std::int64_t chat_id) {
  sqlite::Use rows(reader.statement(
      "SELECT h.id FROM chat_handle_join j LEFT JOIN handle h ON h.ROWID=j.handle_id WHERE j.chat_id=?"));
  rows->bind(1, chat_id);
  std::vector<std::string> ids;
  while (rows->step()) ids.push_back(rows->read_text(0));
  return ids;
}

Json list(const Json& links_reply, messages::Messages& reader, store::Store& state, const std::string& location) {
  // Stricter than the conversation list: a link the service should never send fails the listing.
  std::map<std::string, std::string> linked;
  for (const Json& link : api::array(links_reply, "links")) {
    const auto approved = link.is_object() ? link.find("approved") : link.end();
    // Any link that is not an object with approved set to true fails the whole listing rather than
    // being skipped.
    if (!link.is_object() || approved == link.end() || !approved->is_boolean() || !approved->get<bool>()) {
      throw Error("Unapproved contact link");
    }
    std::string handle = api::required(link, "handle");
    std::string contact = api::required(link, "contact_id");
    // A second link for a handle already present fails, even when it names the same contact.
    if (!linked.emplace(std::move(handle), std::move(contact)).second) throw Error("Ambiguous contact link");
  }

  Json listed = Json::array();
  for (const messages::Group& group : reader.groups()) {
    Json members = Json::array();
    for (const std::string& address : group.members) {
      Json contact = nullptr;
      const std::optional<std::string> handle = messages::handle(address);
      // A member gets a contactId only when its address yields a handle, the handle is not ignored
      // for this location, and a link exists. Otherwise contactId stays null.
      if (handle && !state.ignored(location, *handle)) {
        if (const auto found = linked.find(*handle); found != linked.end()) contact = found->second;
      }
      members.push_back(Json{{"address", address}, {"contactId", std::move(contact)}});
    }
    listed.push_back(Json{{"id", group.guid},
                          {"members", std::move(members)},
                          {"name", group.name ? Json(*group.name) : Json(nullptr)}});
  }
  return Json{{"groups", std::move(listed)}, {"locationId", location}};
}

}  // namespace groups

// ---- the group readers of the Messages database ----

namespace messages {

using tidewick::Error;
using tidewick::Json;

std::vector<Group> Messages::groups() {
  std::vector<Group> result;
  sqlite::Use rows(cached(groups::kGroupsSql));
  while (rows->step()) {
    const std::int64_t chat_id = rows->read_int64(0);
    // A new Group starts whenever the chat ROWID changes, which depends on the query's ordering.
    // Its members start empty.
    if (result.empty() || result.back().chat_id != chat_id) {
      result.push_back({chat_id, rows->read_text(1), rows->read_optional_text(2), {}});
    }
    // Tests the join's handle_id, not the address, to tell a chat with no join rows apart. A join
    // row whose handle row is missing still goes on to read the address.
    if (!rows->read_optional_int64(4)) continue;  // a group without participant rows
    std::string address = rows->read_text(3);
    if (unicode::is_blank(address)) throw Error("Missing group participant address");
    result.back().members.push_back(std::move(address));
  }
  return result;
}

std::int64_t Messages::group_id(const std::string& guid) {
  if (!groups::group_guid(guid)) throw Error("Select an existing Messages group");
  sqlite::Use rows(cached(groups::kGroupIdSql));
  rows->bind(1, guid);
  std::optional<std::int64_t> found;
  if (rows->step()) found = rows->read_int64(0);
  // Throws both when no chat matches and when a second row exists.
  if (!found || rows->step()) throw Error("Messages group unavailable or ambiguous");
  return *found;
}

Json Messages::group_history(const std::string& guid) {
  const std::int64_t chat_id = group_id(guid);
  Json entries = Json::array();
  sqlite::Use rows(cached(groups::kGroupHistorySql));
  rows->bind(1, chat_id);
  while (rows->step()) {
    const std::string message_guid = rows->read_text(0);
    const std::int64_t from_me = rows->read_int64(1);
    // Any is_from_me value other than 0 or 1 throws instead of guessing a direction.
    if (from_me != 0 && from_me != 1) throw Error("Unknown group message direction");
    const std::optional<std::string> sender = rows->read_optional_text(2);
    // A reaction found for the guid takes precedence over the message's own text.
    std::optional<std::string> body = reaction(message_guid);
    if (!body) body = text(rows->read_optional_text(3), rows->read_optional_blob(4));
    const std::int64_t date = rows->read_int64(5);
    // Dates below 1 throw before apple_time_ms converts them.
    if (date < 1) throw Error("Group message timestamp unavailable");
    entries.push_back(Json{{"at", apple_time_ms(date)},
                           {"attachments", rows->read_int64(6)},
                           {"body", std::move(*body)},
                           {"id", message_guid},
                           {"outgoing", from_me == 1},
                           {"sender", sender ? Json(*sender) : Json(nullptr)}});
  }
  std::reverse(entries.begin(), entries.end());
  return Json{{"messages", std::move(entries)}};
}

std::optional<std::string> Messages::find_group_text_guid(std::int64_t chat_id, const std::string& text,
                                                          std::int64_t after_row) {
  // Both sides are trimmed, so whitespace at either end does not affect the match.
  const std::string_view wanted = unicode::trim(text);
  std::optional<std::string> found;
  sqlite::Use rows(cached(groups::kGroupTextSql));
  rows->bind(1, chat_id).bind(2, after_row);
  std::int64_t seen = 0;
  while (rows->step()) {
    // Checked before the row is used, so 100 rows pass and the 101st throws.
    if (++seen > groups::kReceiptSearchRows) throw Error("Group receipt search exceeded its row limit");
    std::string guid = rows->read_text(0);
    const std::string decoded = messages::text(rows->read_optional_text(1), rows->read_optional_blob(2));
    if (unicode::trim(decoded) != wanted) continue;
    // A second match, or a match joined to zero or several chats, throws rather than picking one.
    // The loop runs through every row so that a later duplicate is still caught.
    if (rows->read_int64(3) != 1 || found) throw Error("Ambiguous group receipt");
    found = std::move(guid);
  }
  // None when no outgoing message after after_row matches the text.
  return found;
}

}  // namespace messages
