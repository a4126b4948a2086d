// The RCS probes of the Messages reader.
#include "agent/src/messages/messages.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "agent/src/receipts.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"

namespace messages {

using tidewick::Error;
using tidewick::Json;

namespace {

// The newest 500 rows whose service is RCS in any letter case, newest row id first.
constexpr const char* kSampleSql =
    "SELECT guid,is_from_me,m.ROWID\n"
    "             FROM message m WHERE service='RCS' COLLATE NOCASE ORDER BY m.ROWID DESC LIMIT 500";

// Two rows are enough to show that a message sits in more than one chat.
constexpr const char* kExchangeSql =
    "SELECT j.chat_id,m.date,m.service,(SELECT COUNT(*) FROM message_attachment_join a WHERE a.message_id=m.ROWID)\n"
    "                 FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID\n"
    "                 WHERE m.guid=? AND m.is_from_me=? LIMIT 2";

}  // namespace

Json Messages::rcs_sample() {
  struct Seen {
    bool inbound = false;
    bool outbound = false;
  };
  // Keyed by chat id; records which directions each chat has shown, for the two-way count.
  std::map<std::int64_t, Seen> chats;
  std::int64_t sampled = 0;
  std::int64_t decoded = 0;
  std::int64_t inbound = 0;
  std::int64_t outbound = 0;
  std::int64_t inbound_with_attachments = 0;
  std::int64_t outbound_with_attachments = 0;
  // Seeded so that all five statuses appear in the output even at zero. operator[] below would add
  // any other status name as a new key.
  std::map<std::string, std::int64_t> outgoing_receipts = {
      {"delivered", 0}, {"failed", 0}, {"read", 0}, {"sent", 0}, {"unknown", 0}};

  sqlite::Use rows(cached(kSampleSql));
  while (rows->step()) {
    const std::string guid = rows->read_text(0);
    const std::int64_t rowid = rows->read_int64(2);
    // The row is re-read through the batch reader. query throws on the first ReadFailure, so an
    // unreadable RCS row fails the whole sample, and an empty result means the row is outside the
    // direct chats.
    const std::vector<Message> found = query(Filter::row, rowid, 1);
    // sampled counts every row, including those skipped below, so it can exceed
    // decodedDirectMessages.
    ++sampled;
    if (found.empty()) continue;  // not in exactly one-to-one chats
    const Message& message = found.front();
    // The reader must return the same GUID and a normalised "rcs" service for the row id it was
    // given.
    if (message.guid != guid || message.service != "rcs") throw Error("Native reader did not match the RCS row");
    ++decoded;
    Seen& chat = chats[message.chat_id];
    // The raw is_from_me of the sample row is checked against the direction the reader decoded.
    const std::int64_t from_me = rows->read_int64(1);
    if (from_me == 0) {
      if (message.direction != "inbound") throw Error("Conflicting incoming RCS direction");
      chat.inbound = true;
      ++inbound;
      if (message.attachments > 0) ++inbound_with_attachments;
    } else if (from_me == 1) {
      if (message.direction != "outbound") throw Error("Conflicting outgoing RCS direction");
      chat.outbound = true;
      const std::optional<receipts::Receipt> sent = receipt(guid);
      if (!sent) throw Error("Missing outgoing RCS receipt");
      if (sent->service != "rcs") throw Error("Conflicting RCS service evidence");
      if (message.attachments > 0) ++outbound_with_attachments;
      // A row from this device that is still marked unsent fails the sample instead of being
      // counted.
      if (sent->status == receipts::Status::not_sent) throw Error("Unexpected unsent Messages row");
      ++outgoing_receipts[std::string(receipts::name(sent->status))];
      ++outbound;
    } else {
      throw Error("Invalid RCS message direction");
    }
  }
  // Counts only chats in which both an inbound and an outbound message were seen.
  const auto two_way = std::count_if(chats.begin(), chats.end(),
                                     [](const auto& entry) { return entry.second.inbound && entry.second.outbound; });
  return Json{{"decodedDirectMessages", decoded},
              {"directInbound", inbound},
              {"directOutbound", outbound},
              {"inboundWithAttachments", inbound_with_attachments},
              {"outboundWithAttachments", outbound_with_attachments},
              {"outgoingReceipts", outgoing_receipts},
              {"sampledRcsRows", sampled},
              {"twoWayDirectChats", static_cast<std::int64_t>(two_way)}};
}

Messages::ExchangeMessage Messages::check_exchange_message(const std::string& guid, bool from_me) {
  // eligible must pass first, with require_sent true for outgoing messages, so only
  // one-participant direct chats get this far.
  if (unicode::is_blank(guid) || !eligible(guid, from_me)) throw Error("Expected an eligible direct message");
  sqlite::Use rows(cached(kExchangeSql));
  // Filtering on is_from_me means a GUID with the wrong direction finds no row and fails below.
  rows->bind(1, guid).bind(2, from_me ? 1 : 0);
  if (!rows->step()) throw Error("Message direction or chat could not be verified");
  const ExchangeMessage found{rows->read_int64(0), rows->read_int64(1), rows->read_int64(3)};
  // The stored service is compared after service() normalises it.
  if (service(rows->read_text(2)) != "rcs") throw Error("Message used another transport");
  // A second joined row means the message is in more than one chat.
  if (rows->step()) throw Error("Message belongs to multiple chats");
  return found;
}

Json Messages::verify_rcs_exchange(const std::string& outgoing, const std::string& reply,
                                   const std::optional<std::string>& attachment) {
  const ExchangeMessage sent = check_exchange_message(outgoing, true);
  const ExchangeMessage answer = check_exchange_message(reply, false);
  // The reply must be strictly later: with sent date 100, a reply at 100 is refused and one at 101
  // passes.
  if (sent.date < 1 || answer.chat_id != sent.chat_id || answer.date <= sent.date) {
    throw Error("Expected a later reply in the same chat");
  }
  // Stays null when no attachment was named, and becomes true only after the checks below pass.
  Json attachment_verified = nullptr;
  if (attachment) {
    const ExchangeMessage file = check_exchange_message(*attachment, true);
    // The attachment's date may equal either end, so with sent 100 and reply 200, a file at 100 or
    // 200 passes and one at 201 does not.
    if (file.attachments < 1 || file.chat_id != sent.chat_id || file.date < sent.date || file.date > answer.date) {
      throw Error("Expected an outgoing RCS attachment in this exchange");
    }
    attachment_verified = true;
  }
  const std::optional<receipts::Receipt> sent_receipt = receipt(outgoing);
  if (!sent_receipt) throw Error("Outgoing receipt unavailable");
  return Json{{"outgoingAttachmentVerified", std::move(attachment_verified)},
              {"outgoingReceipt", receipts::name(sent_receipt->status)},
              {"replyVerified", true},
              {"transport", "rcs"}};
}

}  // namespace messages
