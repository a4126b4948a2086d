// The `rcs` probe commands: how RCS conversations are recorded in the
// Messages database and which transports the agent's sends ended up on.
// The probes themselves are methods of messages::Messages, defined in rcs.cpp.
#pragma once

#include <string>
#include <vector>

#include "agent/src/messages/messages.hpp"
#include "common/json.hpp"

namespace rcs {

// Runs `sample`, `retained` or `verify OUTGOING REPLY [ATTACHMENT]` (the words
// after "rcs") on an open reader; anything else fails with the usage text.
// `retained` reads agent.json for the location and review.sqlite beside it.
tidewick::Json execute(messages::Messages& reader, const std::vector<std::string>& words);

}  // namespace rcs
