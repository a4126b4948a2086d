// Where CRM replies to one contact handle go: the handle's one-to-one
// Messages chats, the one replies are pinned to (none: Messages chooses) and
// whether replies must stay on iMessage, as the agent's `review reply-route`
// answers them.
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "common/json.hpp"

struct ConversationReplyPreferences {
  struct Chat {
    QString id;  // the chat's GUID; the part before its first ";" names the service
    std::optional<QString> lastSender;

    // The service part, lower-cased, is "imessage" or "imessagelite".
    bool isIMessage() const;

    static Chat fromJson(const tidewick::Json& object);
    friend bool operator==(const Chat&, const Chat&) = default;
  };

  std::optional<QString> selected;
  bool iMessageOnly = false;
  std::vector<Chat> chats;

  // The chats a reply may be pinned to now: only iMessage chats while
  // replies must stay on iMessage.
  std::vector<Chat> selectableChats() const;
  // Nothing pinned, or an iMessage chat among `chats` pinned.
  bool canEnableIMessageOnly() const;
  // The choice word that flips iMessage-only.
  QString nextServiceChoice() const;

  // From the reply with camelCase keys; a missing required key or a value of
  // another type throws.
  static ConversationReplyPreferences fromJson(const tidewick::Json& object);
  friend bool operator==(const ConversationReplyPreferences&, const ConversationReplyPreferences&) = default;
};
