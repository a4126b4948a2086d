// The inbox sync of the run loop: new Messages rows to the service or held for review.
#include "agent/src/run/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/src/media/media.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/run/inbox.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace runtime {

using tidewick::Error;
using tidewick::Json;

namespace {

// A message that never becomes sent is checked four times, with a 1.5 s pause after each miss, so
// the wait is about 6 s before false.
constexpr int kSentChecks = 4;
constexpr std::chrono::milliseconds kSentWait{1500};

// Whether an outgoing message became a sent message within four checks. A
// stop during the wait leaves the message unsettled, which holds it for review.
bool sent_in_time(messages::Messages& reader, const std::string& guid) {
  for (int check = 0; check < kSentChecks; ++check) {
    if (reader.eligible(guid, true)) return true;
    // A true return from the pause ends the wait by throwing, so the caller gets an error instead
    // of false.
    if (platform::pause(kSentWait)) throw Error("Stopped before the message was sent");
  }
  return false;
}

// Review mode routes nothing, and a direction other than the two words matches only under both.
bool direction_matches(config::SyncMode mode, const std::string& direction) {
  switch (mode) {
    case config::SyncMode::both:
      return true;
    case config::SyncMode::inbound:
      return direction == "inbound";
    case config::SyncMode::outbound:
      return direction == "outbound";
    case config::SyncMode::review:
      return false;
  }
  return false;
}

// All four must hold: settings loaded, the same location, a timestamp at or after since, and an
// allowed direction; with since at 1000, a message at 999 ms does not route.
bool route(const std::optional<config::SyncSettings>& settings, const std::string& location,
           const messages::Message& message) {
  return settings && settings->location_id == location && message.at_ms >= settings->since &&
         direction_matches(settings->mode, message.direction);
}

// Stricter than route: an unset create_contacts_since never allows creation, and a message older
// than it is held even when it routes.
bool create(const std::optional<config::SyncSettings>& settings, const std::string& location,
            const messages::Message& message) {
  return route(settings, location, message) && settings->create_contacts_since &&
         message.at_ms >= *settings->create_contacts_since;
}

// Reads the whole link list on each call; entries that are not objects, or whose handle is not an
// exact string match, are skipped, and approved must equal true.
bool approved_link(api::Api& client, const std::string& handle) {
  const Json reply = client.json("GET", "/v1/devices/conversations/links");
  for (const Json& link : api::array(reply, "links")) {
    if (!link.is_object()) continue;
    const auto found = link.find("handle");
    const auto approved = link.find("approved");
    if (found != link.end() && found->is_string() && *found == handle && approved != link.end() && *approved == true) {
      return true;
    }
  }
  return false;
}

void hold(store::Store& state, const std::string& location, const messages::Message& message) {
  state.queue(location, message.guid, message.handle, message.at_ms);
}

// The review row is removed only after media::deliver returns; if delivery throws, the removal is
// skipped and a held row stays queued.
void deliver(api::Api& client, store::Store& state, messages::Messages& reader, const std::string& location,
             const messages::Message& message, const std::string& routing) {
  media::deliver(client, reader, message, routing);
  state.remove(location, message.guid);
}

// A reply without ready equal to true throws, and so does a third settings load or an ignored
// handle afterwards; either throw leaves sync_message before deliver runs.
void create_contact(api::Api& client, store::Store& state, const std::string& location,
                    const messages::Message& message) {
  Json body = Json::object();
  body["confirmed"] = true;
  body["direction"] = message.direction;
  body["handle"] = message.handle;
  const Json reply = client.json("POST", "/v1/devices/conversation-sync/contact", body);
  const auto ready = reply.find("ready");
  if (ready == reply.end() || *ready != true) throw Error("CRM contact creation unavailable");
  // The user may have changed their mind while the CRM was answering.
  if (!create(config::SyncSettings::load(), location, message) || state.ignored(location, message.handle)) {
    throw Error("Contact sync consent changed");
  }
}

}  // namespace

// Verification texts, ignored handles, outbound rows the store matches through crm_send and
// outbound rows not sent in time all return without holding anything.
void sync_message(api::Api& client, store::Store& state, messages::Messages& reader, const std::string& location,
                  const messages::Message& message) {
  if (messages::verification(message.text)) return;
  if (state.ignored(location, message.handle)) return;
  if (message.direction == "outbound") {
    if (state.crm_send(location, message.handle, message.text, message.at_ms)) return;
    if (!sent_in_time(reader, message.guid)) return;
  }
  // A removed reaction carries nothing for the CRM, so it is not held for review either.
  if (const std::optional<std::string> reaction = reader.reaction(message.guid); reaction && reaction->empty()) return;

  // Settings are loaded before and after the contact lookup and routing needs both, so a change
  // made while the service answers holds the message.
  const std::optional<config::SyncSettings> first = config::SyncSettings::load();
  const bool first_routes = route(first, location, message);
  // In review mode first_routes is false, so only a handle with an approved link goes on to the
  // lookup; any other is held.
  if (!first_routes && !approved_link(client, message.handle)) return hold(state, location, message);

  Json lookup = Json::object();
  lookup["handle"] = message.handle;
  const Json reply = client.json("POST", "/v1/devices/contacts/lookup", lookup);
  // Checked before approved_contact_id, so a review flag holds the message even when a contact is
  // approved.
  if (const auto it = reply.find("requires_review"); it != reply.end() && *it == true) {
    return hold(state, location, message);
  }

  const std::optional<config::SyncSettings> second = config::SyncSettings::load();
  const bool settings_route = first_routes && route(second, location, message);

  // An approved contact is delivered even when settings do not route; this is the only way a
  // message let through by an approved link is sent.
  if (const auto it = reply.find("approved_contact_id");
      it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return deliver(client, state, reader, location, message, "approved");
  }
  if (!settings_route) return hold(state, location, message);

  const Json::array_t& contacts = api::array(reply, "contacts");
  // One matching contact is delivered automatically, several are held, and none leads to contact
  // creation.
  if (contacts.size() == 1) return deliver(client, state, reader, location, message, "auto");
  if (contacts.size() > 1) return hold(state, location, message);

  if (!create(first, location, message) || !create(second, location, message)) return hold(state, location, message);
  create_contact(client, state, location, message);
  deliver(client, state, reader, location, message, "auto");
}

}  // namespace runtime
