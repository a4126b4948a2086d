// History import: the recent messages of one direct chat copied into an
// import session of the service, in scan order, within fixed bounds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/clocks.hpp"
#include "agent/src/media/media.hpp"
#include "agent/src/review/review.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace review {

using tidewick::Error;
using tidewick::Json;

namespace {

// The query requests one row beyond this limit, so a chat with more rows than the limit is
// detected and refused rather than silently cut short.
constexpr std::int64_t kScanLimit = 100'000;
constexpr std::size_t kMessageCap = 500;
// 104,857,600 bytes, shared by message text and attachment file contents together.
constexpr std::int64_t kByteCap = 100LL * 1024 * 1024;
constexpr std::size_t kBatchSize = 20;
constexpr std::int64_t kWeekMs = 7LL * 24 * 60 * 60 * 1000;
constexpr std::int64_t kMonthMs = 30LL * 24 * 60 * 60 * 1000;

struct Totals {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  std::int64_t duplicates = 0;
};

// `bytes` grows across every text and file of the session. `totals` sums the counts the service
// reports for each batch.
struct Session {
  api::Api& client;
  std::string path;  // "/v1/devices/imports/{id}"
  std::int64_t bytes = 0;
  Totals totals;
};

Session open_session(api::Api& client, const std::string& handle, const std::string& contact,
                     const std::string& range) {
  const Json reply =
      client.json("POST", "/v1/devices/imports", Json{{"contactId", contact}, {"handle", handle}, {"range", range}});
  const auto session = reply.find("session");
  const std::string id = api::required(session == reply.end() ? Json() : *session, "id");
  // The id is the service's text: it names one path segment and nothing more.
  return Session{client, "/v1/devices/imports/" + api::segment(id), 0, Totals{}};
}

void count_bytes(Session& session, std::size_t bytes) {
  session.bytes += static_cast<std::int64_t>(bytes);
  // Reaching exactly the cap does not throw; only passing it does. The throw abandons the whole
  // import before anything is marked settled.
  if (session.bytes > kByteCap) throw Error("History import limit reached");
}

// A count the service reports for a batch, added to its total; a total that
// would pass 64 bits is refused like a missing count.
void add_count(const Json& reply, const std::string& key, const char* missing, std::int64_t& total) {
  const auto found = reply.find(key);
  const std::optional<std::int64_t> count = found == reply.end() ? std::nullopt : tidewick::as_int64(*found);
  // A negative count is refused like a missing one. __builtin_add_overflow writes the sum into
  // `total` and reports any overflow.
  if (!count || *count < 0 || __builtin_add_overflow(total, *count, &total)) throw Error(missing);
}

void send_batch(Session& session, Json::array_t& batch) {
  const Json reply = session.client.json("POST", session.path + "/messages", Json{{"messages", std::move(batch)}});
  // The moved-from batch is cleared so it can be filled again from empty.
  batch.clear();
  add_count(reply, "imported", "Missing import count", session.totals.imported);
  add_count(reply, "skipped", "Missing skip count", session.totals.skipped);
  add_count(reply, "duplicates", "Missing duplicate count", session.totals.duplicates);
}

void upload_attachments(Session& session, messages::Messages& reader, const messages::Message& message) {
  // The staged list owns converted files until their uploads are done.
  const std::vector<media::Attachment> staged = media::attachments(reader, message.guid);
  for (std::size_t index = 0; index < staged.size(); ++index) {
    const std::string bytes = tidewick::read_file(staged[index].path);
    // The file's size is counted before it is uploaded, so a file that would pass the cap is never
    // sent.
    count_bytes(session, bytes.size());
    const Json metadata{{"count", staged.size()},
                        {"filename", staged[index].filename},
                        {"guid", message.guid},
                        {"index", index},
                        {"mime", staged[index].mime}};
    session.client.file(session.path + "/file", bytes, "X-Tidewick-Import-File", metadata);
  }
}

Json record(const messages::Message& message) {
  return Json{{"attachmentCount", message.attachments}, {"at", message.at},     {"body", message.text},
              {"direction", message.direction},         {"guid", message.guid}, {"service", message.service}};
}

}  // namespace

Imported import(api::Api& client, messages::Messages& reader, const std::string& handle, const std::string& contact,
                const std::string& range, std::int64_t chat_id) {
  Session session = open_session(client, handle, contact, range);
  // Any range other than "7d" gets the 30-day window. Rows older than the cutoff are neither sent
  // nor settled.
  const std::int64_t cutoff = clocks::wall_ms() - (range == "7d" ? kWeekMs : kMonthMs);

  const std::vector<messages::Message> rows = reader.query(messages::Filter::chat, chat_id, kScanLimit + 1);
  if (rows.size() > static_cast<std::size_t>(kScanLimit)) throw Error("Conversation exceeds history scan limit");

  Imported result;
  std::vector<const messages::Message*> window;
  for (const messages::Message& row : rows) {
    if (row.at_ms < cutoff) continue;
    if (messages::verification(row.text)) {
      // One-time codes are settled without being sent, so the caller can drop them from the held
      // list.
      result.settled.insert(row.guid);
    } else {
      window.push_back(&row);
    }
  }
  const bool over_count = window.size() > kMessageCap;
  if (over_count) window.resize(kMessageCap);  // the oldest 500

  Json::array_t batch;
  for (const messages::Message* message : window) {
    count_bytes(session, message->text.size());
    // Attachments are uploaded before the record is added, so every file reaches the service ahead
    // of the batch that carries its message.
    upload_attachments(session, reader, *message);
    batch.push_back(record(*message));
    // With 45 messages this sends batches of 20 and 20 inside the loop, and the remaining 5 after
    // it.
    if (batch.size() == kBatchSize) send_batch(session, batch);
  }
  if (!batch.empty()) send_batch(session, batch);
  client.json("POST", session.path + "/complete", Json::object());

  // Window messages count as settled only after the session completes; any earlier throw leaves
  // `result` unused.
  for (const messages::Message* message : window) result.settled.insert(message->guid);
  // Reports the cap as hit if the count was trimmed or the byte total ended exactly at the cap.
  result.summary = Json{{"capped", over_count || session.bytes >= kByteCap},
                        {"duplicates", session.totals.duplicates},
                        {"imported", session.totals.imported},
                        {"skipped", session.totals.skipped},
                        {"skippedFiles", 0}};
  return result;
}

}  // namespace review
