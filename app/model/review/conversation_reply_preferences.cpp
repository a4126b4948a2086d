/*
 * Turns the agent's reply-route answer into ConversationReplyPreferences and works out which chats
 * can be pinned and whether iMessage-only may be turned on, both from the service prefix of a chat
 * id.
 */
#include "app/model/review/conversation_reply_preferences.hpp"

#include <algorithm>

#include "app/model/common/json_fields.hpp"

bool ConversationReplyPreferences::Chat::isIMessage() const {
  const qsizetype separator = id.indexOf(u';');
  // An id with no ';' has no service part, so it never counts as iMessage.
  if (separator < 0) return false;
  const QString service = id.left(separator).toLower();
  return service == u"imessage" || service == u"imessagelite";
}

ConversationReplyPreferences::Chat ConversationReplyPreferences::Chat::fromJson(const tidewick::Json& object) {
  json_fields::requireObject(object, "Chat");
  return {json_fields::requiredString(object, "id"), json_fields::optionalString(object, "lastSender")};
}

std::vector<ConversationReplyPreferences::Chat> ConversationReplyPreferences::selectableChats() const {
  if (!iMessageOnly) return chats;
  std::vector<Chat> selectable;
  std::copy_if(chats.begin(), chats.end(), std::back_inserter(selectable),
               [](const Chat& chat) { return chat.isIMessage(); });
  return selectable;
}

bool ConversationReplyPreferences::canEnableIMessageOnly() const {
  // With nothing pinned there is no conflict; a pin whose id matches no listed chat gives false,
  // since any_of finds nothing.
  if (!selected) return true;
  return std::any_of(chats.begin(), chats.end(),
                     [this](const Chat& chat) { return chat.id == *selected && chat.isIMessage(); });
}

QString ConversationReplyPreferences::nextServiceChoice() const {
  // The word names the opposite of the current setting: on gives "allow-carrier", off gives
  // "imessage-only".
  return iMessageOnly ? QStringLiteral("allow-carrier") : QStringLiteral("imessage-only");
}

ConversationReplyPreferences ConversationReplyPreferences::fromJson(const tidewick::Json& object) {
  json_fields::requireObject(object, "ConversationReplyPreferences");
  ConversationReplyPreferences preferences;
  preferences.selected = json_fields::optionalString(object, "selected");
  preferences.iMessageOnly = json_fields::requiredBool(object, "iMessageOnly");
  preferences.chats = json_fields::recordList<Chat>(object, "chats");
  return preferences;
}
