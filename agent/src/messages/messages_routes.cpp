// Reply-route look-ups in the Messages database.
#include "agent/src/messages/messages.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace messages {

namespace {

// Matches chats whose chat_identifier equals the handle ignoring ASCII case and that have exactly
// one row in chat_handle_join, giving one row per such chat with that participant's id. Rows are
// sorted by guid so that duplicate guids come out next to each other.
constexpr const char* kCandidatesSql =
    "SELECT c.guid,h.id FROM chat c JOIN chat_handle_join j ON j.chat_id=c.ROWID JOIN handle h ON "
    "h.ROWID=j.handle_id\n"
    "WHERE lower(c.chat_identifier)=lower(?) AND (SELECT COUNT(*) FROM chat_handle_join a WHERE "
    "a.chat_id=c.ROWID)=1 ORDER BY c.guid";

// Returns the identifier only when no other chat shares it ignoring case. LIMIT 2 still lets the
// caller see a second row, for example when two chat rows carry the same guid.
constexpr const char* kChatIdentifierSql =
    "SELECT c.chat_identifier FROM chat c WHERE guid=? AND (SELECT COUNT(*) FROM chat d WHERE "
    "d.chat_identifier=c.chat_identifier COLLATE NOCASE)=1 LIMIT 2";

// Finds the newest outgoing message that was sent without error and is not an associated message;
// a NULL associated type counts as 0. Equal dates are ordered by ROWID.
constexpr const char* kReplyServiceSql =
    "SELECT m.service FROM chat c\n"
    "JOIN chat_message_join j ON j.chat_id=c.ROWID\n"
    "JOIN message m ON m.ROWID=j.message_id\n"
    "WHERE c.guid=? AND m.is_from_me=1 AND m.is_sent=1 AND m.error=0\n"
    "AND COALESCE(m.associated_message_type,0)=0\n"
    "ORDER BY m.date DESC,m.ROWID DESC LIMIT 1";

// Whether a direct chat with this one participant can carry replies to `handle`.
bool answers(std::string_view chat_guid, std::string_view participant, std::string_view handle) {
  // The guid is split at its first ';'. A guid with no semicolon cannot carry a reply.
  const auto parts = split_chat_guid(chat_guid);
  if (!parts) return false;
  // E-mail handles are only answered over iMessage itself, not iMessageLite.
  if (handle.find('@') != std::string_view::npos && tidewick::ascii_lower(parts->service) != "imessage") return false;
  // For example, "iMessage;-;+15551234567" splits into service "iMessage" and rest
  // "-;+15551234567", which passes this test.
  if (!parts->rest.starts_with("-;")) return false;
  // The participant is normalised and compared exactly, so `handle` must already be in handle()
  // form for any chat to match.
  const std::optional<std::string> normalised = messages::handle(participant);
  return normalised && *normalised == handle;
}

}  // namespace

std::vector<std::string> Messages::route_candidates(std::string_view handle) {
  sqlite::Use rows(cached(kCandidatesSql));
  rows->bind(1, handle);
  std::vector<std::string> candidates;
  while (rows->step()) {
    std::string guid = rows->read_text(0);
    if (!answers(guid, rows->read_text(1), handle)) continue;
    // Because the query sorts by guid, two accepted rows with the same guid arrive one after the
    // other. That case throws instead of listing the chat twice.
    if (!candidates.empty() && candidates.back() == guid) throw tidewick::Error("Ambiguous Messages conversation");
    candidates.push_back(std::move(guid));
  }
  return candidates;
}

// Any ambiguity error from route_candidates propagates. Otherwise the guid must equal a candidate
// byte for byte.
void Messages::validate_route(std::string_view handle, std::string_view chat_guid) {
  for (const std::string& candidate : route_candidates(handle)) {
    if (candidate == chat_guid) return;
  }
  throw tidewick::Error("Selected reply conversation is unavailable for this recipient");
}

std::string Messages::open_chat_identifier(std::string_view chat_guid) {
  sqlite::Use rows(cached(kChatIdentifierSql));
  rows->bind(1, chat_guid);
  std::vector<std::string> found;
  while (rows->step()) found.push_back(rows->read_text(0));
  // Rejects no row, two rows or a blank identifier alike.
  if (found.size() != 1 || unicode::is_blank(found.front())) {
    throw tidewick::Error("Messages conversation could not be opened unambiguously");
  }
  return found.front();
}

std::optional<std::string> Messages::reply_service(std::string_view chat_guid) {
  sqlite::Use row(cached(kReplyServiceSql));
  row->bind(1, chat_guid);
  // Gives none when the chat has no qualifying outgoing message.
  if (!row->step()) return std::nullopt;
  return row->read_optional_text(0);
}

}  // namespace messages
