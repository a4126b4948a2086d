/*
 * Runs the review window's actions, chosen by the first word, and returns each result as JSON.
 * execute reads the location from the client's settings once and passes it down, and actions that
 * carry a location in word 2 must match it through require_paired_location. Words that execute
 * does not claim fall to handle_action, which validates word 1 as a Messages handle first, so an
 * unknown action with a bad handle reports the handle error. The listing merges the service's
 * approved links, the store's held messages and ignore marks with the local conversations.
 */
#include "review.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "error.hpp"
#include "groups.hpp"
#include "routes.hpp"
#include "tapbacks.hpp"
#include "unicode.hpp"

namespace review {

using tidewick::Error;
using tidewick::Json;
using Words = std::vector<std::string>;

namespace {

constexpr std::string_view kApprovedLinks = "/v1/devices/conversations/links?approved=1";
constexpr std::string_view kContactLookup = "/v1/devices/contacts/lookup";
constexpr std::string_view kContacts = "/v1/devices/contacts";
constexpr std::string_view kConversationLink = "/v1/devices/conversations/link";

Json ok() { return Json{{"ok", true}}; }

// Actions that name a location must name the paired one, with an exact word count.
void require_paired_location(const Words& words, std::size_t fewest, std::size_t most, const std::string& location) {
  // The size is checked before words[2] is read, so a short list never indexes past its end; every
  // call here passes fewest of at least 3.
  if (words.size() < fewest || words.size() > most || words[2] != location) {
    throw Error("The paired business account changed");
  }
}

// Counts held conversations, not messages: three pending messages from two handles give 2.
std::int64_t distinct_handles(const std::vector<store::Pending>& held) {
  std::set<std::string_view> handles;
  for (const store::Pending& message : held) handles.insert(message.handle);
  return static_cast<std::int64_t>(handles.size());
}

// The first approved link of the handle; links of any other shape are passed over.
const Json* approved_link(const Json::array_t& links, const std::string& handle) {
  // A matching but unapproved link does not end the search, so a later approved link for the same
  // handle is still found.
  for (const Json& link : links) {
    if (!link.is_object()) continue;
    const auto linked = link.find("handle");
    const auto approved = link.find("approved");
    if (linked == link.end() || !linked->is_string() || linked->get_ref<const std::string&>() != handle) continue;
    if (approved == link.end() || !approved->is_boolean() || !approved->get<bool>()) continue;
    return &link;
  }
  return nullptr;
}

Json list(api::Api& client, messages::Messages& reader, store::Store& state, const std::string& location) {
  // The links reply is fetched once and searched for every conversation; history_enabled is
  // checked only after all rows are built.
  const Json links_reply = client.json("GET", kApprovedLinks);
  const std::vector<store::Pending> held = state.pending(location);
  std::vector<Json> rows;
  for (const messages::Conversation& conversation : reader.conversations()) {
    const Json* link = approved_link(api::array(links_reply, "links"), conversation.handle);
    const auto pending = std::count_if(held.begin(), held.end(), [&](const store::Pending& message) {
      return message.handle == conversation.handle;
    });
    const bool ignored = state.ignored(location, conversation.handle);
    Json linked_contact = nullptr;
    // An ignored conversation shows no linked contact even when an approved link exists; a link
    // without contact_id also gives null.
    if (link && !ignored) linked_contact = link->value("contact_id", Json(nullptr));
    rows.push_back(Json{{"chatId", conversation.chat_id},
                        {"handle", conversation.handle},
                        {"id", conversation.guid},
                        {"ignored", ignored},
                        {"lastMessageAt", conversation.last_at_ms},
                        {"linkedContactId", std::move(linked_contact)},
                        {"pendingCount", static_cast<std::int64_t>(pending)},
                        {"preview", conversation.preview},
                        {"service", conversation.service},
                        {"title", conversation.title}});
  }
  // Conversations waiting for review first; newest first within each group.
  std::stable_partition(rows.begin(), rows.end(), [](const Json& row) { return row["pendingCount"] > 0; });

  const auto history = links_reply.find("history_enabled");
  // A missing or non-boolean history_enabled fails the whole listing.
  if (history == links_reply.end() || !history->is_boolean()) throw Error("History availability missing");
  return Json{{"conversations", std::move(rows)},
              {"history_enabled", history->get<bool>()},
              {"ok", true},
              {"pending_count", distinct_handles(held)}};
}

Json create(api::Api& client, const Words& words, const std::string& handle) {
  // Word 2 is the contact name and must not be blank; word 3, when present, is the service,
  // otherwise "unknown".
  if (words.size() < 3 || unicode::is_blank(words[2])) throw Error("Contact name required");
  const std::string service = words.size() > 3 ? words[3] : "unknown";
  return client.json("POST", kContacts,
                     Json{{"confirmed", true}, {"handle", handle}, {"name", words[2]}, {"service", service}});
}

// Actions whose word 2 is a Messages handle; an unknown action word lands here too.
Json handle_action(api::Api& client, messages::Messages& reader, store::Store& state, const std::string& location,
                   const Words& words) {
  if (words.size() < 2) throw Error("A Messages handle is required");
  const std::optional<std::string> handle = messages::handle(words[1]);
  // From here on, the handle returned by messages::handle is used for the service and the store,
  // not the raw word 1.
  if (!handle) throw Error("Invalid Messages handle");
  const std::string& action = words[0];
  if (action == "lookup") return client.json("POST", kContactLookup, Json{{"handle", *handle}});
  if (action == "create") return create(client, words, *handle);
  if (action == "connect") return connect(client, reader, state, location, words, *handle);
  if (action == "ignore") {
    state.ignore(location, *handle);
    return ok();
  }
  if (action == "unlink") {
    // The local mark follows only a removal the service confirmed.
    client.json("DELETE", kConversationLink, Json{{"handle", *handle}});
    state.ignore(location, *handle);
    return ok();
  }
  if (action == "reply-route") {
    // Word 2 is the location and word 3 an optional route choice: with four words the choice is
    // passed on, with three none is.
    require_paired_location(words, 3, 4, location);
    const std::optional<std::string_view> choice =
        words.size() == 4 ? std::optional<std::string_view>(words[3]) : std::nullopt;
    return routes::review(reader, state, location, *handle, choice);
  }
  throw Error("Unknown review action");
}

}  // namespace

bool valid_request_id(std::string_view id) {
  // Only length and character set are checked, so the hyphen positions are not enforced and 36
  // hyphens pass.
  return id.size() == 36 && id.find_first_not_of("-0123456789ABCDEFabcdef") == std::string_view::npos;
}

Json execute(api::Api& client, messages::Messages& reader, store::Store& state, Words words) {
  const std::string location = client.settings().location();
  // An empty word list and "list" give the same conversation listing.
  if (words.empty()) return list(client, reader, state, location);
  const std::string& action = words[0];
  if (action == "list") return list(client, reader, state, location);
  // Groups use the same approved-links endpoint as the conversation list but parse it more
  // strictly in groups::list.
  if (action == "groups") return groups::list(client.json("GET", kApprovedLinks), reader, state, location);
  if (action == "count") return count(state, location);
  if (action == "tapback") {
    // The returned token is discarded; only the call itself, and any error it throws, matters
    // before the reaction is sent.
    client.settings().token();
    // tapback takes exactly five words: word 1 the chat, word 2 the location, and words 3 and 4
    // passed on to tapbacks::send.
    require_paired_location(words, 5, 5, location);
    return tapbacks::send(reader, state, location, words[1], words[3], words[4]);
  }
  if (action == "messages-chat") {
    require_paired_location(words, 3, 3, location);
    return Json{{"identifier", reader.open_chat_identifier(words[1])}};
  }
  if (action == "group-history") {
    require_paired_location(words, 3, 3, location);
    return reader.group_history(words[1]);
  }
  if (action == "group-reply") {
    require_paired_location(words, 3, 3, location);
    // The group reply request itself is read from standard input, not from the words.
    return groups::reply(client.settings(), reader, state, words[1], STDIN_FILENO);
  }
  return handle_action(client, reader, state, location, words);
}

Json count(store::Store& state, std::string_view location) {
  // count is the number of distinct held handles, the same figure as the listing's pending_count.
  Json out{{"count", distinct_handles(state.pending(location))}, {"ok", true}};
  out["unreadable_count"] = state.unreadable_count(location);
  out["receipt_report_errors"] = state.receipt_report_errors(location);
  out["events"] = state.diagnostic_events(location);
  return out;
}

Json failures(store::Store& state, std::string_view location) {
  Json out{{"ok", true}};
  out["failures"] = state.sync_failures(location);
  return out;
}

Json last_sender(const Words& words) {
  if (words.size() != 2 || words[1].empty()) throw Error("Select a Messages conversation");
  // Opens its own Messages reader, since this entry point receives neither a reader nor a client
  // or store.
  messages::Messages reader = messages::Messages::open();
  const std::optional<std::string> sender = reader.last_outgoing_sender(words[1]);
  // A chat with no outgoing sender gives null rather than an error.
  return Json{{"sender", sender ? Json(*sender) : Json(nullptr)}};
}

}  // namespace review
