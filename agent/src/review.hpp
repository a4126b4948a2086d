// The `review` command family that the app's review window runs one action
// at a time: the frame that checks the words and picks the action, and the
// actions themselves (listing, counts, contacts, links, reply routes, groups).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "json.hpp"
#include "messages.hpp"
#include "store.hpp"

namespace review {

// A request id the app chose for a reaction or a group reply: exactly 36
// bytes, each a hex digit of either case or "-".
bool valid_request_id(std::string_view id);

// Runs the action named by `words` (the words after "review"; none means
// "list") for the location of the client's settings. Every word is data: a
// word beginning with "-" is never an option. Throws Error on failure.
tidewick::Json execute(api::Api& client, messages::Messages& reader, store::Store& state,
                       std::vector<std::string> words);

// The local counts of a location: held conversations, unreadable rows, failed
// receipt reports and the diagnostic events.
tidewick::Json count(store::Store& state, std::string_view location);

// The unreadable Messages rows recorded for a location.
tidewick::Json failures(store::Store& state, std::string_view location);

// `last-sender CHAT` (the words after "review"): the address Messages last
// sent from in that direct chat, or null.
tidewick::Json last_sender(const std::vector<std::string>& words);

}  // namespace review
