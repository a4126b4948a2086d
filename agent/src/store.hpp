// The agent's durable state on review.sqlite: held messages, private
// conversations, the inbox cursor, unreadable rows, echo fingerprints, reply
// routes, outbox claims and results, delivery watches and diagnostic events.
// Several agent processes share the file; each Store owns one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.hpp"
#include "json.hpp"
#include "receipts.hpp"
#include "sqlite.hpp"

namespace store {

// Wall-clock milliseconds since 1970 (UTC) from the agent's clock.
std::int64_t now();

// One message held for review.
struct Pending {
  std::string guid;
  std::string handle;
  std::int64_t received_at = 0;

  bool operator==(const Pending&) const = default;
};

// One Messages row the inbox sync could not read.
struct SyncFailure {
  std::int64_t row_id = 0;
  std::string error_code;
  std::int64_t recorded_at = 0;

  bool operator==(const SyncFailure&) const = default;
};

// Keys rowId, errorCode, recordedAt.
void to_json(tidewick::Json& json, const SyncFailure& failure);
void to_json(tidewick::OrderedJson& json, const SyncFailure& failure);

// The reply chat pinned for a handle and whether it may only get iMessage.
struct ReplyPreferences {
  std::optional<std::string> chat_guid;
  bool imessage_only = false;

  bool operator==(const ReplyPreferences&) const = default;
};

class Store {
 public:
  // Creates the parent directory (0700) and the file (0600) when missing and
  // every table and index that is missing; existing rows are kept.
  static Store open(const std::filesystem::path& path);

  // Deletes the rows of every other location (outbox results excepted) and
  // expired held messages. Each statement commits on its own.
  void purge(std::string_view location);

  // ---- review queue ----
  // Holds a message unless its conversation is kept private; a GUID already held keeps its row.
  void queue(std::string_view location, std::string_view guid, std::string_view handle, std::int64_t received_at);
  // Deletes expired rows of every location, then lists the location's pending messages, oldest first.
  std::vector<Pending> pending(std::string_view location);
  void remove(std::string_view location, std::string_view guid);
  bool ignored(std::string_view location, std::string_view handle);
  // Keeps the conversation private: forgets its reply chat and iMessage-only mark, sets its held messages aside.
  void ignore(std::string_view location, std::string_view handle);
  // Undoes `ignore`: unexpired held messages wait for review again.
  void reconnect(std::string_view location, std::string_view handle);

  // ---- inbox cursor and unreadable rows ----
  // The stored cursor; the first call for a location stores `tip`.
  std::int64_t cursor(std::string_view location, std::int64_t tip);
  // Moves the cursor forward only; "Sync checkpoint is missing" without a cursor.
  void advance(std::string_view location, std::int64_t row_id);
  std::vector<SyncFailure> sync_failures(std::string_view location);
  std::int64_t unreadable_count(std::string_view location);

  // ---- echo suppression ----
  // SHA-256 of the recipient, a zero byte and the trimmed text, in lower-case hex.
  static std::string fingerprint(std::string_view recipient, std::string_view text);
  void remember_send(std::string_view location, std::string_view recipient, std::string_view text);
  // Whether the CRM started this send between 60 s before and 1 s after `time`.
  bool crm_send(std::string_view location, std::string_view recipient, std::string_view text, std::int64_t time);

  // ---- outbox claims, results and delivery watches (store_outbox.cpp) ----
  // None when this call claimed `id`; the stored result when it was claimed before.
  // Of two connections claiming at once, one gets SQLite's constraint error.
  std::optional<tidewick::Json> claim_outbox_with(std::string_view id, const tidewick::Json& pessimistic);
  // Replaces the stored result and makes it owed to the service again;
  // "Outbox receipt is missing" when `id` was never claimed.
  void finish_outbox(std::string_view id, const tidewick::Json& result);
  // Queues a watch that is due at once; an existing watch for the id is kept.
  void queue_receipt_report(std::string_view outbox_id, std::string_view location, const tidewick::Json& result);
  // At most 50 due watches, least recently checked first.
  std::vector<receipts::Watch> receipt_watches(std::string_view location, std::int64_t now);
  std::int64_t receipt_report_errors(std::string_view location);

  // ---- reply routes ----
  // Pins `chat_guid` for replies to the handle, or unpins with none.
  void set_reply_route(std::string_view location, std::string_view handle, const std::optional<std::string>& chat_guid);
  ReplyPreferences reply_preferences(std::string_view location, std::string_view handle);

  // ---- diagnostic codes (store_diagnostics.cpp) ----
  // Stores the code's state and writes the standard-error line when it changed.
  // True when this call turned the code active.
  bool record_diagnostic(std::string_view location, diagnostics::Code code, bool active);
  // The location's events, most recent first; refuses the whole list when a row is damaged.
  std::vector<diagnostics::Event> diagnostic_events(std::string_view location);

  // The connection, for the statements other modules run on these tables.
  sqlite::Database& connection() { return db_; }

 private:
  explicit Store(sqlite::Database db) : db_(std::move(db)) {}
  // The first column of a query that always gives one row.
  static std::int64_t single_int64(const sqlite::Use& query);
  sqlite::Database db_;
};

}  // namespace store
