// Group chats for the review window: the group listing with each member's
// linked CRM contact, the participants of a group, the request of a group
// reply and the short status word of its receipt. The group row readers are
// methods of messages::Messages, defined in groups.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/config.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"

namespace groups {

// The request the app writes to standard input for a group reply.
struct GroupReply {
  std::string request_id;  // "requestId"
  std::vector<std::string> members;
  std::string text;

  // Exactly the keys "requestId", "members" and "text", each once and of its
  // type; anything else fails with the reader's error. Values are not checked.
  static GroupReply parse(std::string_view json);

  bool operator==(const GroupReply&) const = default;
};

// "not_sent", "sent" (also for delivered and read), "failed" or "unknown".
std::string_view status_label(receipts::Status status);

// The handle ids of the chat's participants in database order; a participant
// without its handle row fails the read.
std::vector<std::string> participants(messages::Messages& reader, std::int64_t chat_id);

// {"groups", "locationId"}: every group chat with the contact each member's
// handle is linked to. `links_reply` is the service's reply listing the
// approved links; one unusable or repeated link fails the whole listing.
tidewick::Json list(const tidewick::Json& links_reply, messages::Messages& reader, store::Store& state,
                    const std::string& location);

// `review group-reply CHAT LOC`: reads the request (at most 65,536 bytes)
// from `input`, checks it against the group's current participants, claims
// its request id, sends the text to the group through the send helper and
// returns {"status": LABEL} from the sent message's receipt. A request id
// claimed before returns its stored result and sends nothing; a send that
// cannot be settled leaves the claim at "unknown" for good.
tidewick::Json reply(const config::Config& settings, messages::Messages& reader, store::Store& state,
                     const std::string& chat, int input);

}  // namespace groups
