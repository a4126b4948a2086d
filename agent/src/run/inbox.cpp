#include "agent/src/run/inbox.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/src/media/media.hpp"
#include "agent/src/platform.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace inbox {

using tidewick::Error;

namespace {

// The largest row id among the next batch's rows, or the cursor when there are none.
std::int64_t upper_bound(messages::Messages& reader, std::int64_t cursor) {
  sqlite::Use query(reader.statement(
      "SELECT COALESCE(MAX(id),?1) FROM (SELECT ROWID AS id FROM message WHERE ROWID>?1 ORDER BY ROWID LIMIT 500)"));
  query->bind(1, cursor);
  if (!query->step()) throw Error("Messages batch bound unavailable");
  return query->int64(0);
}

void advance(store::Store& state, const std::string& location, std::int64_t row, std::int64_t& cursor) {
  state.advance(location, row);
  cursor = std::max(cursor, row);
}

}  // namespace

void scan_once(api::Api& client, store::Store& state, messages::Messages& reader, const config::Config& settings,
               std::int64_t& cursor) {
  const std::string& location = settings.location();
  const std::int64_t upto = upper_bound(reader, cursor);
  const std::vector<messages::RowResult> rows = reader.read_rows(messages::Filter::after_row, cursor, kBatchRows, upto);
  for (const messages::RowResult& row : rows) {
    // After a stop the rows left stay above the cursor for the next run.
    if (platform::stop_requested()) return;
    if (const auto* failure = std::get_if<messages::ReadFailure>(&row)) {
      state.record_unreadable(location, failure->row, failure->code);
      cursor = std::max(cursor, failure->row);
      tidewick::write_stderr_line("message_unreadable row=" + std::to_string(failure->row) +
                                  " code=" + std::string(failure->code));
      continue;
    }
    const auto& message = std::get<messages::Message>(row);
    try {
      runtime::sync_message(client, state, reader, location, message);
    } catch (const Error&) {
      // The reason is dropped: the message waits in review and is never retried.
      state.queue(location, message.guid, message.handle, message.at_ms);
      tidewick::write_stderr_line("conversation_sync_unavailable");
    }
    advance(state, location, message.rowid, cursor);
  }
  // Rows the reader left out (group chats among them) are passed here.
  advance(state, location, upto, cursor);
}

}  // namespace inbox
