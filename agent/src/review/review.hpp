// The `review` command family that the app's review window runs one action
// at a time: the frame that checks the words and picks the action, and the
// actions themselves (listing, counts, contacts, links, reply routes, groups).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/src/api.hpp"
#include "agent/src/config.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"

namespace review {

// A request id the app chose for a reaction or a group reply: exactly 36
// bytes, each a hex digit of either case or "-".
bool valid_request_id(std::string_view id);

// The actions are chosen from one table by the words after "review" (none
// means "list"). Every word is data: a word beginning with "-" is never an
// option. Each throws Error on failure.

// The stage at which the action of `words` runs.
config::Stage stage(const std::vector<std::string>& words);

// Runs an action of the stage before the settings are read (`last-sender CHAT`).
tidewick::Json before_settings(const std::vector<std::string>& words);

// Runs an action of the settings stage: `count LOCATION` and `failures
// LOCATION`, the local counts of the named location, nothing purged.
tidewick::Json from_settings(const std::vector<std::string>& words, const config::Config& settings);

// Runs an action of the service stage for the location of the client's
// settings; the actions of earlier stages are unknown here.
tidewick::Json execute(api::Api& client, messages::Messages& reader, store::Store& state,
                       std::vector<std::string> words);

// `connect HANDLE CONTACT RANGE [SERVICE]` with HANDLE normalised: links the
// conversation to the contact, then delivers the handle's held messages or,
// when history was asked for and the service allows it, imports it.
tidewick::Json connect(api::Api& client, messages::Messages& reader, store::Store& state, const std::string& location,
                       const std::vector<std::string>& words, const std::string& handle);

// What a history import did.
struct Imported {
  tidewick::Json summary;  // {"capped", "duplicates", "imported", "skipped", "skippedFiles"}
  // GUIDs sent in a batch or passed over as one-time codes: only these are settled.
  std::unordered_set<std::string> settled;
};

// Copies the last 7 ("7d") or 30 days of one direct chat into an import
// session of the service: at most 500 messages and 100 MiB of text and
// attachments, uploads before the batch that carries their message.
Imported import(api::Api& client, messages::Messages& reader, const std::string& handle, const std::string& contact,
                const std::string& range, std::int64_t chat_id);

// The local counts of a location: held conversations, unreadable rows, failed
// receipt reports and the diagnostic events.
tidewick::Json count(store::Store& state, std::string_view location);

// The unreadable Messages rows recorded for a location.
tidewick::Json failures(store::Store& state, std::string_view location);

}  // namespace review
