/*
 * Routes the words after "review" to one action through a table whose rows hold the action word,
 * an optional exact word count and a function pointer whose type fixes the stage it runs at.
 * stage() tells the caller which stage the chosen row needs. before_settings, from_settings and
 * execute then find the same row again and call it, so the words passed must select a row of that
 * stage. Service-stage actions share a Context holding the client, the Messages reader, the store,
 * the location read from the client's settings, and the words. Words that match no row reach a
 * refusing action that still checks word 2 as a handle.
 */
#include "agent/src/review/review.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

#include "agent/src/review/groups.hpp"
#include "agent/src/review/routes.hpp"
#include "agent/src/review/tapbacks.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"

namespace review {

using tidewick::Error;
using tidewick::Json;
using Words = std::vector<std::string>;

namespace {

// Fetched by both list and groups. The reply must carry a "links" array and a boolean
// "history_enabled".
constexpr std::string_view kApprovedLinks = "/v1/devices/conversations/links?approved=1";
constexpr std::string_view kContactLookup = "/v1/devices/contacts/lookup";
constexpr std::string_view kContacts = "/v1/devices/contacts";
constexpr std::string_view kConversationLink = "/v1/devices/conversations/link";

Json ok() { return Json{{"ok", true}}; }

// Actions that name a location must name the paired one, with an exact word count.
void require_paired_location(const Words& words, std::size_t fewest, std::size_t most, const std::string& location) {
  // words[2] is read only after the size check passes, so `fewest` must be at least 3. Every
  // caller here passes 3 or more.
  if (words.size() < fewest || words.size() > most || words[2] != location) {
    throw Error("The paired business account changed");
  }
}

// Counts conversations, not messages. For example, three held messages from two handles give 2.
// The set's views point into `held`, which outlives it.
std::int64_t distinct_handles(const std::vector<store::Pending>& held) {
  std::set<std::string_view> handles;
  for (const store::Pending& message : held) handles.insert(message.handle);
  return static_cast<std::int64_t>(handles.size());
}

// The first approved link of the handle; links of any other shape are passed over.
const Json* approved_link(const Json::array_t& links, const std::string& handle) {
  for (const Json& link : links) {
    if (!link.is_object()) continue;
    const auto linked = link.find("handle");
    const auto approved = link.find("approved");
    // A link with a missing or non-string handle, or with a different handle, is skipped rather
    // than refused.
    if (linked == link.end() || !linked->is_string() || linked->get_ref<const std::string&>() != handle) continue;
    if (approved == link.end() || !approved->is_boolean() || !approved->get<bool>()) continue;
    return &link;
  }
  return nullptr;
}

// The links reply and the held messages are each fetched once. Every conversation row is then
// matched against them in memory.
Json list(api::Api& client, messages::Messages& reader, store::Store& state, const std::string& location) {
  const Json links_reply = client.json("GET", kApprovedLinks);
  const std::vector<store::Pending> held = state.pending(location);
  std::vector<Json> rows;
  for (const messages::Conversation& conversation : reader.conversations()) {
    const Json* link = approved_link(api::array(links_reply, "links"), conversation.handle);
    const auto pending = std::count_if(
        held.begin(), held.end(), [&](const store::Pending& message) { return message.handle == conversation.handle; });
    const bool ignored = state.ignored(location, conversation.handle);
    Json linked_contact = nullptr;
    // An ignored conversation shows a null contact even when an approved link exists. An approved
    // link without "contact_id" also gives null.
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

  // This is checked only after all rows are built, but a missing or non-boolean value still fails
  // the whole listing.
  const auto history = links_reply.find("history_enabled");
  if (history == links_reply.end() || !history->is_boolean()) throw Error("History availability missing");
  // Counts held handles across the whole location, so it can include handles that have no
  // conversation in `rows`.
  return Json{{"conversations", std::move(rows)},
              {"history_enabled", history->get<bool>()},
              {"ok", true},
              {"pending_count", distinct_handles(held)}};
}

// ---- the actions ----

// What a service-stage action works with.
struct Context {
  api::Api& client;
  messages::Messages& reader;
  store::Store& state;
  // A reference to execute's local copy of the location, so a Context must not outlive the execute
  // call that built it.
  const std::string& location;
  const Words& words;
};

Json list_action(Context& c) { return list(c.client, c.reader, c.state, c.location); }

Json groups_action(Context& c) {
  return groups::list(c.client.json("GET", kApprovedLinks), c.reader, c.state, c.location);
}

Json count_action(Context& c) { return count(c.state, c.location); }

Json tapback_action(Context& c) {
  c.client.settings().token();
  // Layout is "tapback CHAT LOCATION REACTION REQUEST", exactly 5 words.
  require_paired_location(c.words, 5, 5, c.location);
  return tapbacks::send(c.reader, c.state, c.location, c.words[1], c.words[3], c.words[4]);
}

Json messages_chat_action(Context& c) {
  // Layout is "messages-chat CHAT LOCATION", exactly 3 words. group-history and group-reply use
  // the same shape.
  require_paired_location(c.words, 3, 3, c.location);
  return Json{{"identifier", c.reader.open_chat_identifier(c.words[1])}};
}

Json group_history_action(Context& c) {
  require_paired_location(c.words, 3, 3, c.location);
  return c.reader.group_history(c.words[1]);
}

Json group_reply_action(Context& c) {
  require_paired_location(c.words, 3, 3, c.location);
  // The reply itself is read from standard input, not from the words.
  return groups::reply(c.client.settings(), c.reader, c.state, c.words[1], STDIN_FILENO);
}

// Word 2 of the handle actions, normalised; an unknown action word is checked
// the same way before it is refused.
std::string handle_of(const Words& words) {
  // Runs before any action-specific check, so a missing or malformed handle is reported first.
  if (words.size() < 2) throw Error("A Messages handle is required");
  std::optional<std::string> handle = messages::handle(words[1]);
  if (!handle) throw Error("Invalid Messages handle");
  return std::move(*handle);
}

Json lookup_action(Context& c) { return c.client.json("POST", kContactLookup, Json{{"handle", handle_of(c.words)}}); }

Json create_action(Context& c) {
  const std::string handle = handle_of(c.words);
  const Words& words = c.words;
  // A blank name is refused as if it were missing. The optional fourth word is the service, and
  // any later words are ignored.
  if (words.size() < 3 || unicode::is_blank(words[2])) throw Error("Contact name required");
  const std::string service = words.size() > 3 ? words[3] : "unknown";
  return c.client.json("POST", kContacts,
                       Json{{"confirmed", true}, {"handle", handle}, {"name", words[2]}, {"service", service}});
}

Json connect_action(Context& c) {
  const std::string handle = handle_of(c.words);
  // words[1] still holds the handle as typed, so the normalised form is passed separately.
  return connect(c.client, c.reader, c.state, c.location, c.words, handle);
}

Json ignore_action(Context& c) {
  // Changes only the local store. Nothing is sent to the service.
  c.state.ignore(c.location, handle_of(c.words));
  return ok();
}

Json unlink_action(Context& c) {
  const std::string handle = handle_of(c.words);
  // The local mark follows only a removal the service confirmed.
  c.client.json("DELETE", kConversationLink, Json{{"handle", handle}});
  c.state.ignore(c.location, handle);
  return ok();
}

Json reply_route_action(Context& c) {
  const std::string handle = handle_of(c.words);
  // Layout is "reply-route HANDLE LOCATION [CHOICE]". With only 3 words the routes are listed and
  // nothing is changed.
  require_paired_location(c.words, 3, 4, c.location);
  const std::optional<std::string_view> choice =
      c.words.size() == 4 ? std::optional<std::string_view>(c.words[3]) : std::nullopt;
  return routes::review(c.reader, c.state, c.location, handle, choice);
}

Json unknown_action(Context& c) {
  // The handle check runs first, so "review frobnicate" with no handle reports the missing handle
  // rather than the unknown action.
  handle_of(c.words);
  throw Error("Unknown review action");
}

// `last-sender CHAT`: the address Messages last sent from in that direct chat, or null.
Json last_sender(const Words& words) {
  // Runs before settings exist, so it opens its own Messages reader instead of using a shared one.
  if (words.size() != 2 || words[1].empty()) throw Error("Select a Messages conversation");
  messages::Messages reader = messages::Messages::open();
  const std::optional<std::string> sender = reader.last_outgoing_sender(words[1]);
  return Json{{"sender", sender ? Json(*sender) : Json(nullptr)}};
}

// `count LOCATION` and `failures LOCATION`: local counts of the named location; nothing is purged.
Json count_of_location(const Words& words, const config::Config&) {
  // The table row requires exactly 2 words, so words[1] always exists here.
  store::Store state = store::Store::open_in_config_dir();
  return count(state, words[1]);
}

Json failures_of_location(const Words& words, const config::Config&) {
  store::Store state = store::Store::open_in_config_dir();
  return failures(state, words[1]);
}

// ---- the table of actions ----

using BeforeSettings = Json (*)(const Words&);
using FromSettings = Json (*)(const Words&, const config::Config&);
using WithService = Json (*)(Context&);

struct Action {
  std::string_view word;  // no words at all select "list"
  std::size_t count;      // the exact number of words, the action's own included; 0: any
  std::variant<BeforeSettings, FromSettings, WithService> run;  // its type says the stage
};

// The first row that matches wins.
const Action kActions[] = {
    {"last-sender", 0, BeforeSettings{last_sender}},
    {"count", 2, FromSettings{count_of_location}},
    {"failures", 2, FromSettings{failures_of_location}},
    {"list", 0, WithService{list_action}},
    {"groups", 0, WithService{groups_action}},
    {"count", 0, WithService{count_action}},
    {"tapback", 0, WithService{tapback_action}},
    {"messages-chat", 0, WithService{messages_chat_action}},
    {"group-history", 0, WithService{group_history_action}},
    {"group-reply", 0, WithService{group_reply_action}},
    {"lookup", 0, WithService{lookup_action}},
    {"create", 0, WithService{create_action}},
    {"connect", 0, WithService{connect_action}},
    {"ignore", 0, WithService{ignore_action}},
    {"unlink", 0, WithService{unlink_action}},
    {"reply-route", 0, WithService{reply_route_action}},
};

// Its service-stage type makes stage() report the service stage for unmatched words, so they reach
// execute and are refused there.
const Action kUnknownAction{"", 0, WithService{unknown_action}};

config::Stage stage_of(const Action& action) {
  if (std::holds_alternative<BeforeSettings>(action.run)) return config::Stage::before_settings;
  if (std::holds_alternative<FromSettings>(action.run)) return config::Stage::settings;
  return config::Stage::service;
}

// Rows are tried in table order. "count LOC" (2 words) hits the settings row, while "count" with
// any other number of words hits the service row. When `service_only` is set, the settings row is
// passed over, so inside execute "count LOC" counts the client's own location.
const Action& find_action(const Words& words, bool service_only) {
  // An empty word list behaves exactly like "list".
  const std::string_view word = words.empty() ? std::string_view("list") : std::string_view(words[0]);
  for (const Action& action : kActions) {
    if (action.word != word || (action.count != 0 && action.count != words.size())) continue;
    if (service_only && stage_of(action) != config::Stage::service) continue;
    return action;
  }
  return kUnknownAction;
}

}  // namespace

bool valid_request_id(std::string_view id) {
  // Checks only the length and the allowed bytes, not where the dashes fall. For example, the
  // 8-4-4-4-12 UUID form passes, but so do 36 dashes.
  return id.size() == 36 && id.find_first_not_of("-0123456789ABCDEFabcdef") == std::string_view::npos;
}

config::Stage stage(const Words& words) { return stage_of(find_action(words, false)); }

// std::get throws std::bad_variant_access if the words select an action of another stage.
Json before_settings(const Words& words) { return std::get<BeforeSettings>(find_action(words, false).run)(words); }

Json from_settings(const Words& words, const config::Config& settings) {
  return std::get<FromSettings>(find_action(words, false).run)(words, settings);
}

Json execute(api::Api& client, messages::Messages& reader, store::Store& state, Words words) {
  // The location is copied into a local string because Context holds it only by reference.
  const std::string location = client.settings().location();
  Context context{client, reader, state, location, words};
  return std::get<WithService>(find_action(words, true).run)(context);
}

Json count(store::Store& state, std::string_view location) {
  // Uses the same distinct-handle count as list's "pending_count". The remaining fields come
  // directly from the store for that location.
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

}  // namespace review
