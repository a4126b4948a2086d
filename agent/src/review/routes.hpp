// Reply routes: the direct chat pinned for CRM replies to a handle, and the
// iMessage-only mark that keeps replies off SMS. The chat look-ups are methods
// of messages::Messages, implemented in routes.cpp.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace messages {
class Messages;
}
namespace store {
class Store;
}

namespace routes {

// True when the service part of a chat GUID (before its first ";") is
// iMessage or iMessageLite in any ASCII letter case; the kind mark is ignored.
bool is_imessage_chat(std::string_view chat_guid);

// The reply-route action: applies `choice` ("automatic", "imessage-only",
// "allow-carrier" or a chat GUID to pin; none only reads) in one store
// transaction and returns {"chats":[{"id","lastSender"}...],"iMessageOnly","selected"}.
// A failed action changes nothing.
tidewick::Json review(messages::Messages& reader, store::Store& store, std::string_view location,
                      std::string_view handle, std::optional<std::string_view> choice);

}  // namespace routes
