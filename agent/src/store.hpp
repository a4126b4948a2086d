// The agent's durable state on review.sqlite: held messages, private
// conversations, the inbox cursor, unreadable rows, echo fingerprints, reply
// routes, outbox claims and results, delivery watches and diagnostic events.
// Several agent processes share the file; each Store owns one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/diagnostics.hpp"
#include "agent/src/receipts.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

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

// How the store's connection is set up, as SQLite reports it.
struct ConnectionSettings {
  std::string journal_mode;
  std::int64_t busy_timeout_ms = 0;
  std::int64_t synchronous = 0;  // 1 NORMAL, 2 FULL
};

class Store {
 public:
  // Creates the parent directory (0700) and the file (0600) when missing and
  // every table and index that is missing; existing rows are kept.
  static Store open(const std::filesystem::path& path);
  // `open` on review.sqlite of the configuration directory.
  static Store open_in_config_dir();
  // For probes that must neither create the store nor change it: the file as
  // it is, on a connection that only reads.
  static Store open_read_only(const std::filesystem::path& path);

  // Deletes the rows of every other location (outbox results excepted) and
  // expired held messages. Each statement commits on its own.
  void purge(std::string_view location);

  // Runs `work` and the calls it makes on this store as one deferred
  // transaction (no write lock before the first write): committed when `work`
  // returns, rolled back when it throws. Methods that open a transaction of
  // their own cannot be called from `work`.
  void atomically(const std::function<void()>& work);
  // Whether a transaction is open on this store's connection.
  bool in_transaction() const { return !db_.autocommit(); }
  ConnectionSettings connection_settings();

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
  // Records a Messages row that could not be read and moves the cursor past
  // it, both or neither; "Sync checkpoint is missing" without a cursor.
  void record_unreadable(std::string_view location, std::int64_t row_id, std::string_view error_code);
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
  // After a check that leaves the message in flight: reported, no failures in
  // a row, checked at `checked_at` and due again at `next_attempt_at`.
  void keep_receipt_watch(std::string_view outbox_id, std::int64_t checked_at, std::int64_t next_attempt_at);
  // After a failed check: one more failure in a row, kept as the watch's
  // error, checked at `checked_at` and due again at `next_attempt_at`.
  void put_off_receipt_watch(std::string_view outbox_id, std::int64_t checked_at, std::int64_t next_attempt_at);
  // The failed checks in a row of the watch; none when there is no watch.
  std::optional<std::int64_t> receipt_watch_failures(std::string_view outbox_id);
  // The stored result reached the service; the watch itself goes on.
  void mark_receipt_reported(std::string_view outbox_id);
  void end_receipt_watch(std::string_view outbox_id);
  // Ends the reported watches created before `created_before`.
  void end_reported_receipt_watches(std::int64_t created_before);
  // Calls `each` with the stored result of each of the location's watched
  // outbox jobs, newest watch first, at most 500.
  void watched_results(std::string_view location, const std::function<void(const std::string&)>& each);

  // ---- reply routes ----
  // Pins `chat_guid` for replies to the handle, or unpins with none.
  void set_reply_route(std::string_view location, std::string_view handle, const std::optional<std::string>& chat_guid);
  // Marks the handle as one that may only get iMessage, or lifts the mark.
  void set_imessage_only(std::string_view location, std::string_view handle, bool imessage_only);
  ReplyPreferences reply_preferences(std::string_view location, std::string_view handle);

  // ---- diagnostic codes (store_diagnostics.cpp) ----
  // Stores the code's state and writes the standard-error line when it changed.
  // True when this call turned the code active.
  bool record_diagnostic(std::string_view location, diagnostics::Code code, bool active);
  // The location's events, most recent first; refuses the whole list when a row is damaged.
  std::vector<diagnostics::Event> diagnostic_events(std::string_view location);

 private:
  explicit Store(sqlite::Database db) : db_(std::move(db)) {}
  // The first column of a query that always gives one row.
  static std::int64_t single_int64(const sqlite::Use& query);
  sqlite::Database db_;
};

}  // namespace store
