/*
 * Sends one tapback through the Messages helper and then confirms it from the Messages database.
 * send checks the reaction word and request id, and resolves the chat GUID to exactly one chat
 * row. It then notes the newest row id and claims an outbox key so each request is tried at most
 * once. After running the helper, it finds the single new outgoing reaction above the noted row
 * and returns a prefix of the text of the message that reaction targets. The outbox entry is
 * finished only after the helper's reply and the database agree.
 */
#include "agent/src/review/tapbacks.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/src/review/review.hpp"
#include "agent/src/runtime_send_helper.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"

namespace tapbacks {

using tidewick::Error;
using tidewick::Json;

namespace {

// LIMIT 2 lets a duplicated GUID be seen and refused instead of being hidden behind the first
// match.
constexpr messages::FixedSql kChatSql = "SELECT ROWID FROM chat WHERE guid=? LIMIT 2";

// Only outgoing rows after the baseline are considered. LIMIT 2 is there so that a second such
// reaction can be detected. Each type in kReactions falls within 2000–3999.
constexpr messages::FixedSql kOutgoingReactionSql =
    "SELECT m.associated_message_guid,m.associated_message_type FROM message m JOIN chat_message_join j ON "
    "j.message_id=m.ROWID\n"
    "    WHERE j.chat_id=? AND m.ROWID>? AND m.is_from_me=1 AND m.associated_message_type BETWEEN 2000 AND 3999 "
    "ORDER BY m.ROWID LIMIT 2";

constexpr messages::FixedSql kTargetSql =
    "SELECT m.text,m.attributedBody FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID WHERE m.guid=? "
    "AND j.chat_id=? LIMIT 2";

constexpr std::size_t kTargetTextLength = 80;

struct Reaction {
  std::string_view word;
  std::int64_t type;  // Messages' association type of the added reaction
};

constexpr std::array<Reaction, 6> kReactions = {
    {{"love", 2000}, {"like", 2001}, {"dislike", 2002}, {"laugh", 2003}, {"emphasis", 2004}, {"question", 2005}}};

std::optional<std::int64_t> reaction_type(std::string_view word) {
  for (const Reaction& reaction : kReactions) {
    if (reaction.word == word) return reaction.type;
  }
  return std::nullopt;
}

std::int64_t chat_row(messages::Messages& reader, const std::string& chat) {
  std::vector<std::int64_t> rows;
  {
    sqlite::Use query(reader.statement(kChatSql));
    query->bind(1, chat);
    while (query->step()) rows.push_back(query->read_int64(0));
  }
  // Both zero rows and two rows are refused.
  if (rows.size() != 1) throw Error("Conversation unavailable or ambiguous");
  return rows.front();
}

// The helper's own word that it reacted in this chat with this reaction.
bool confirmed(const Json& reply, std::int64_t chat_id, const std::string& reaction) {
  if (!reply.is_object()) return false;
  const auto success = reply.find("success");
  const auto chat = reply.find("chat_id");
  const auto type = reply.find("reaction_type");
  // as_int64 yields an optional, and an empty optional never equals chat_id, so a missing or
  // non-integer chat id fails.
  return success != reply.end() && success->is_boolean() && success->get<bool>() && chat != reply.end() &&
         tidewick::as_int64(*chat) == chat_id && type != reply.end() && type->is_string() &&
         type->get_ref<const std::string&>() == reaction;
}

// The GUID of the message that our one new outgoing reaction in the chat points at.
std::string reacted_guid(messages::Messages& reader, std::int64_t chat_id, std::int64_t baseline, std::int64_t type) {
  sqlite::Use rows(reader.statement(kOutgoingReactionSql));
  rows->bind(1, chat_id).bind(2, baseline);
  if (!rows->step()) throw Error("Outgoing reaction unavailable");
  // The row's type must match the word sent; for example, "laugh" expects 2003.
  if (rows->read_int64(1) != type) throw Error("Unexpected outgoing reaction");
  // "p:0/GUID" names a part of the message; the GUID follows the last slash.
  std::string target = rows->read_optional_text(0).value_or("");
  // A value without a slash is kept whole. One that ends in a slash becomes empty and is refused
  // below.
  if (const auto slash = target.rfind('/'); slash != std::string::npos) target.erase(0, slash + 1);
  if (target.empty()) throw Error("Reaction target unavailable");
  // A second outgoing reaction after the baseline makes it unclear which one is ours, so the call
  // is refused.
  if (rows->step()) throw Error("Multiple outgoing reactions");
  return target;
}

std::string target_text(messages::Messages& reader, const std::string& guid, std::int64_t chat_id) {
  std::optional<std::string> plain;
  std::optional<std::string> body;
  {
    sqlite::Use rows(reader.statement(kTargetSql));
    rows->bind(1, guid).bind(2, chat_id);
    if (!rows->step()) throw Error("Reaction target is unavailable in this conversation");
    plain = rows->read_optional_text(0);
    body = rows->read_optional_blob(1);
    if (rows->step()) throw Error("Ambiguous reaction target");
  }
  // messages::text builds the text from the plain column or the attributed body. The result is
  // then cut by unicode::prefix to 80.
  return std::string(unicode::prefix(messages::text(plain, body), kTargetTextLength));
}

}  // namespace

Json send(messages::Messages& reader, store::Store& state, const std::string& location, const std::string& chat,
          const std::string& reaction, const std::string& request) {
  const std::optional<std::int64_t> type = reaction_type(reaction);
  if (!type) throw Error("Unsupported reaction");
  if (!review::valid_request_id(request)) throw Error("Invalid reaction request");
  const std::int64_t chat_id = chat_row(reader, chat);
  const std::optional<std::string> program = runtime::helper_path();
  if (!program) throw Error("Messages helper unavailable");
  // Only rows above this one can be the reaction we are about to send.
  const std::int64_t baseline = reader.tip();

  // The key combines location, chat and request id. A retry with the same request id is refused
  // even after a failure, because the entry keeps the status "unknown" unless it is finished.
  const std::string key = fmt::format("tapback/{}/{}/{}", location, chat, request);
  if (state.claim_outbox_with(key, Json{{"status", "unknown"}})) {
    throw Error("This reaction was already attempted. Check Messages.");
  }
  const Json reply = runtime::run_messages_helper(
      *program, {"react", "--chat-id", std::to_string(chat_id), "--reaction", reaction, "--json"});
  if (!confirmed(reply, chat_id, reaction)) throw Error("Helper did not confirm this reaction");

  const std::string target = reacted_guid(reader, chat_id, baseline, *type);
  std::string text = target_text(reader, target, chat_id);
  // Reached only once the reaction and its target are found. Any throw before this leaves the
  // outbox entry as "unknown".
  state.finish_outbox(key, Json{{"status", "sent"}});
  return Json{{"status", "sent"}, {"targetText", std::move(text)}};
}

}  // namespace tapbacks
