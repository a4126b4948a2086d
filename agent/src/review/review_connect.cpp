// `review connect`: linking a conversation to a CRM contact, then delivering
// its held messages or importing its recent history.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/src/media/media.hpp"
#include "agent/src/review/review.hpp"
#include "common/error.hpp"

namespace review {

using tidewick::Error;
using tidewick::Json;

namespace {

constexpr std::int64_t kScanLimit = 100'000;
constexpr std::size_t kHeldPerRun = 500;

// The chat row id of the handle's most recently active direct chat.
std::optional<std::int64_t> conversation_of(messages::Messages& reader, const std::string& handle) {
  for (const messages::Conversation& conversation : reader.conversations()) {
    if (conversation.handle == handle) return conversation.chat_id;
  }
  return std::nullopt;
}

std::vector<store::Pending> held_of(store::Store& state, const std::string& location, const std::string& handle) {
  std::vector<store::Pending> held;
  for (store::Pending& message : state.pending(location)) {
    if (message.handle == handle) held.push_back(std::move(message));
  }
  return held;
}

// Delivers the held messages found in the chat, oldest first, at most 500 per
// run; one-time codes are dropped. The rest stay held for a later run.
Json deliver_held(api::Api& client, messages::Messages& reader, store::Store& state, const std::string& location,
                  const std::string& handle, std::int64_t chat_id) {
  const std::vector<store::Pending> held = held_of(state, location, handle);
  std::unordered_set<std::string> guids;
  for (const store::Pending& message : held) guids.insert(message.guid);

  const std::vector<messages::Message> rows = reader.query(messages::Filter::chat, chat_id, kScanLimit + 1);
  if (rows.size() > static_cast<std::size_t>(kScanLimit)) throw Error("Conversation exceeds review scan limit");

  std::size_t handled = 0;
  std::int64_t delivered = 0;
  for (const messages::Message& row : rows) {
    if (!guids.contains(row.guid)) continue;
    if (handled == kHeldPerRun) break;
    ++handled;
    if (!messages::verification(row.text)) {
      media::deliver(client, reader, row, "approved");
      ++delivered;
    }
    state.remove(location, row.guid);
  }
  const auto missing = static_cast<std::int64_t>(held.size()) - delivered;
  return Json{{"delivered", delivered}, {"missing", missing}};
}

// Only what the import sent or passed over as a one-time code is settled:
// held messages past its cap or before its window have nowhere else to go.
void drop_settled(store::Store& state, const std::string& location, const std::string& handle,
                  const std::unordered_set<std::string>& settled) {
  for (const store::Pending& message : held_of(state, location, handle)) {
    if (settled.contains(message.guid)) state.remove(location, message.guid);
  }
}

}  // namespace

Json connect(api::Api& client, messages::Messages& reader, store::Store& state, const std::string& location,
             const std::vector<std::string>& words, const std::string& handle) {
  if (words.size() < 3 || words[2].empty()) throw Error("Contact required");
  if (words.size() < 4) throw Error("History range required");
  const std::string& contact = words[2];
  const std::string& range = words[3];
  if (range != "new" && range != "7d" && range != "30d") throw Error("Invalid history range");
  const std::optional<std::int64_t> chat_id = conversation_of(reader, handle);
  if (!chat_id) throw Error("Conversation unavailable");

  const std::string service = words.size() > 4 ? words[4] : "unknown";
  const Json reply = client.json("POST", "/v1/devices/conversations/link",
                                 Json{{"contactId", contact}, {"handle", handle}, {"service", service}});
  const auto history = reply.find("history_enabled");
  if (history == reply.end() || !history->is_boolean()) throw Error("History availability missing");
  const bool history_enabled = history->get<bool>();
  state.reconnect(location, handle);

  if (range == "new" || !history_enabled) {
    return Json{{"history_enabled", history_enabled},
                {"history_requested", range},
                {"ok", true},
                {"pending", deliver_held(client, reader, state, location, handle, *chat_id)}};
  }
  Imported imported = import(client, reader, handle, contact, range, *chat_id);
  drop_settled(state, location, handle, imported.settled);
  return Json{{"history", std::move(imported.summary)}, {"history_enabled", true}, {"ok", true}};
}

}  // namespace review
