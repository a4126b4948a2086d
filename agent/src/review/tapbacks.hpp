// Reactions (tapbacks) sent from the review window through the send helper,
// proved from the Messages database before they count as sent.
#pragma once

#include <string>

#include "agent/src/messages/messages.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"

namespace tapbacks {

// Reacts with `reaction` ("love", "like", "dislike", "laugh", "emphasis" or
// "question") in the chat with GUID `chat`, at most once per `request` id, and
// returns {"status": "sent", "targetText": the reacted-to text's first 80
// characters}. Once the request id is claimed any failure leaves it claimed
// as unknown, so a retry with the same id never reacts twice.
tidewick::Json send(messages::Messages& reader, store::Store& state, const std::string& location,
                    const std::string& chat, const std::string& reaction, const std::string& request);

}  // namespace tapbacks
