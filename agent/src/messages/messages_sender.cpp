// The sending address Messages last used in a chat.
#include "agent/src/messages/messages.hpp"

#include "agent/src/receipts.hpp"
#include "common/error.hpp"

namespace messages {

namespace {

// Limits the search to chats with exactly one participant whose guid has no ";+;" and to the
// newest error-free sent message.
constexpr const char* kLastSentSql =
    "SELECT m.guid FROM chat c JOIN chat_message_join j ON j.chat_id=c.ROWID\n"
    "JOIN message m ON m.ROWID=j.message_id WHERE c.guid=?1\n"
    "AND instr(c.guid, ';+;')=0 AND m.is_from_me=1 AND m.is_sent=1 AND m.error=0\n"
    "AND (SELECT COUNT(*) FROM chat_handle_join h WHERE h.chat_id=c.ROWID)=1\n"
    "ORDER BY m.date DESC, m.ROWID DESC LIMIT 1";

}  // namespace

std::optional<std::string> Messages::last_outgoing_sender(const std::string& chat_guid) {
  std::string guid;
  {
    sqlite::Use row(cached(kLastSentSql));
    row->bind(1, chat_guid);
    if (!row->step()) return std::nullopt;
    guid = row->read_text(0);
  }
  const std::optional<receipts::Receipt> found = receipt(guid);
  // A message with no receipt is an error, unlike a chat with no qualifying message, which gives
  // none.
  if (!found) throw tidewick::Error("Sender record unavailable");
  return found->observed_sender;
}

}  // namespace messages
