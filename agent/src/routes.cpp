/*
 * Reads and changes how replies to one handle at one location are routed. `review` runs inside one
 * deferred transaction: when a choice is given, `apply` acts on it first, then the handle's
 * candidate chats are listed, each with its last outgoing sender, and the preferences are read
 * again. The choice "automatic" clears the stored route, "imessage-only" and "allow-carrier" add
 * or remove the handle's `imessage_only` row, and any other value is taken as a chat GUID.
 * `is_imessage_chat` keeps iMessage-only and the chosen route consistent, whichever of the two is
 * set first.
 */
#include "routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "messages.hpp"
#include "sqlite.hpp"
#include "store.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace routes {

namespace {

// `current` holds the preferences read before this change, so each branch checks the new choice
// against the other half of the stored state.
void apply(messages::Messages& reader, store::Store& store, std::string_view location, std::string_view handle,
           std::string_view choice, const store::ReplyPreferences& current) {
  sqlite::Database& db = store.connection();
  if (choice == "automatic") {
    store.set_reply_route(location, handle, std::nullopt);
  } else if (choice == "imessage-only") {
    if (current.chat_guid && !is_imessage_chat(*current.chat_guid)) {
      throw tidewick::Error("Choose an iMessage conversation before enabling iMessage only");
    }
    // With OR IGNORE, choosing imessage-only a second time stops at any constraint conflict
    // without raising an error.
    sqlite::Use(db.cached("INSERT OR IGNORE INTO imessage_only VALUES(?,?)"))->bind(1, location).bind(2, handle).run();
  } else if (choice == "allow-carrier") {
    sqlite::Use(db.cached("DELETE FROM imessage_only WHERE location_id=? AND handle=?"))
        ->bind(1, location)
        .bind(2, handle)
        .run();
  } else {
    if (current.imessage_only && !is_imessage_chat(choice)) {
      throw tidewick::Error("iMessage only requires an iMessage conversation");
    }
    // Validation runs before the write, so a rejected GUID leaves the stored route as it was; the
    // throw also rolls back the caller's transaction.
    reader.validate_route(handle, choice);
    store.set_reply_route(location, handle, std::string(choice));
  }
}

tidewick::Json optional_json(const std::optional<std::string>& text) {
  return text ? tidewick::Json(*text) : tidewick::Json(nullptr);
}

}  // namespace

bool is_imessage_chat(std::string_view chat_guid) {
  // A GUID that does not split is not iMessage; the service is lowercased, so "iMessage" and
  // "iMessageLite" both pass.
  const auto parts = messages::split_chat_guid(chat_guid);
  if (!parts) return false;
  const std::string service = tidewick::ascii_lower(parts->service);
  return service == "imessage" || service == "imessagelite";
}

tidewick::Json review(messages::Messages& reader, store::Store& store, std::string_view location,
                      std::string_view handle, std::optional<std::string_view> choice) {
  // Deferred: a plain listing takes no write lock; the guard rolls back on any error.
  sqlite::Transaction transaction(store.connection(), "BEGIN DEFERRED");
  if (choice) apply(reader, store, location, handle, *choice, store.reply_preferences(location, handle));
  tidewick::Json chats = tidewick::Json::array();
  for (const std::string& guid : reader.route_candidates(handle)) {
    chats.push_back({{"id", guid}, {"lastSender", optional_json(reader.last_outgoing_sender(guid))}});
  }
  // Read again after `apply`, so the reply shows what was stored rather than what was asked for.
  const store::ReplyPreferences after = store.reply_preferences(location, handle);
  transaction.commit();
  return {{"chats", std::move(chats)},
          {"iMessageOnly", after.imessage_only},
          {"selected", optional_json(after.chat_guid)}};
}

}  // namespace routes
