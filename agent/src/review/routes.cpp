/*
 * Handles the reply-route action for one handle: it may apply one choice, then lists the candidate
 * chats with their last sender and reads back the stored preferences. All of this runs in a single
 * store transaction. A choice either clears the pinned chat, sets or clears the iMessage-only
 * mark, or pins a chat GUID. The mark and the pin are each checked against the other with
 * is_imessage_chat, so neither can be set while the other contradicts it.
 */
#include "agent/src/review/routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "agent/src/messages/messages.hpp"
#include "agent/src/store.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace routes {

namespace {

void apply(messages::Messages& reader, store::Store& store, std::string_view location, std::string_view handle,
           std::string_view choice, const store::ReplyPreferences& current) {
  if (choice == "automatic") {
    store.set_reply_route(location, handle, std::nullopt);
  } else if (choice == "imessage-only") {
    // With no pinned chat, iMessage-only can be enabled freely.
    if (current.chat_guid && !is_imessage_chat(*current.chat_guid)) {
      throw tidewick::Error("Choose an iMessage conversation before enabling iMessage only");
    }
    store.set_imessage_only(location, handle, true);
  } else if (choice == "allow-carrier") {
    store.set_imessage_only(location, handle, false);
  } else {
    // Any other word is taken as a chat GUID. reader.validate_route checks it against the handle
    // before it is stored.
    if (current.imessage_only && !is_imessage_chat(choice)) {
      throw tidewick::Error("iMessage only requires an iMessage conversation");
    }
    reader.validate_route(handle, choice);
    store.set_reply_route(location, handle, std::string(choice));
  }
}

tidewick::Json optional_json(const std::optional<std::string>& text) {
  return text ? tidewick::Json(*text) : tidewick::Json(nullptr);
}

}  // namespace

bool is_imessage_chat(std::string_view chat_guid) {
  const auto parts = messages::split_chat_guid(chat_guid);
  if (!parts) return false;
  // Lowercasing lets "iMessage" and "IMESSAGE" both match.
  const std::string service = tidewick::ascii_lower(parts->service);
  return service == "imessage" || service == "imessagelite";
}

tidewick::Json review(messages::Messages& reader, store::Store& store, std::string_view location,
                      std::string_view handle, std::optional<std::string_view> choice) {
  tidewick::Json chats = tidewick::Json::array();
  store::ReplyPreferences after;
  // A plain listing takes no write lock; any error, the listing's included, undoes the choice.
  store.atomically([&] {
    // The preferences passed in are read inside the transaction, before the choice changes them.
    if (choice) apply(reader, store, location, handle, *choice, store.reply_preferences(location, handle));
    for (const std::string& guid : reader.route_candidates(handle)) {
      chats.push_back({{"id", guid}, {"lastSender", optional_json(reader.last_outgoing_sender(guid))}});
    }
    // Read again after apply, so the reply shows the state the choice produced.
    after = store.reply_preferences(location, handle);
  });
  return {
      {"chats", std::move(chats)}, {"iMessageOnly", after.imessage_only}, {"selected", optional_json(after.chat_guid)}};
}

}  // namespace routes
