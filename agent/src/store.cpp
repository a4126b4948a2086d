/*
 * Keeps the agent's SQLite state: a per-location queue of incoming messages held for review until
 * they expire, ignored conversations, the inbox cursor with rows that could not be read,
 * fingerprints of recent CRM sends used to recognise their echoes, and per-handle reply routes.
 * Store::open prepares the parent directory, restricts the file to mode 0600, switches it to WAL
 * and creates the schema when any object is missing. Queries go through cached prepared statements
 * wrapped in Use. Rows are keyed by location, and purge keeps only one location's rows. Changes of
 * several steps run in a deferred transaction and commit together.
 */
#include "agent/src/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "agent/src/clocks.hpp"
#include "agent/src/config.hpp"
#include "common/config_files.hpp"
#include "common/crypto.hpp"
#include "common/unicode.hpp"

namespace store {

namespace fs = std::filesystem;
using sqlite::Use;
using tidewick::Error;
using tidewick::Json;

namespace {

// queue adds this to the current time to set expires_at. pending and purge delete a row once
// expires_at is at or before now.
constexpr std::int64_t kHoldMs = 604'800'000;  // seven days
// crm_send matches a recorded send started from 60 s before to 1 s after a message's time;
// remember_send drops sends older than 60 s.
constexpr std::int64_t kEchoBeforeMs = 60'000;
constexpr std::int64_t kEchoAfterMs = 1'000;

// NOMUTEX puts the connection in SQLite's multi-thread mode, so one Store must not be used from
// two threads at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Serves both as SQLite's busy timeout and as the limit of the WAL retry loop in enter_wal.
constexpr std::chrono::milliseconds kBusyTimeout{1500};

// schema_complete matches type and name against sqlite_schema rows; create is the statement run
// when any object is missing.
struct SchemaObject {
  const char* type;  // as sqlite_schema names it
  const char* name;
  const char* create;
};

// Column order is part of the format: several inserts use VALUES without a column list.
constexpr SchemaObject kSchema[] = {
    {"table", "pending_messages",
     "CREATE TABLE IF NOT EXISTS pending_messages(\n"
     "  location_id TEXT NOT NULL,\n"
     "  guid TEXT NOT NULL,\n"
     "  handle TEXT NOT NULL,\n"
     "  received_at INTEGER NOT NULL,\n"
     "  state TEXT NOT NULL CHECK(state IN('pending','ignored')),\n"
     "  expires_at INTEGER NOT NULL,\n"
     "  created_at INTEGER NOT NULL,\n"
     "  PRIMARY KEY(location_id,guid)\n"
     ");"},
    {"index", "pending_messages_location_handle",
     "CREATE INDEX IF NOT EXISTS pending_messages_location_handle ON "
     "pending_messages(location_id,handle,state,received_at);"},
    {"index", "pending_messages_expires_at",
     "CREATE INDEX IF NOT EXISTS pending_messages_expires_at ON pending_messages(expires_at);"},
    {"table", "conversation_review",
     "CREATE TABLE IF NOT EXISTS conversation_review(\n"
     "  location_id TEXT NOT NULL,\n"
     "  handle TEXT NOT NULL,\n"
     "  state TEXT NOT NULL CHECK(state IN('ignored')),\n"
     "  updated_at INTEGER NOT NULL,\n"
     "  PRIMARY KEY(location_id,handle)\n"
     ");"},
    {"table", "crm_sends",
     "CREATE TABLE IF NOT EXISTS crm_sends(\n"
     "  location_id TEXT NOT NULL,\n"
     "  fingerprint TEXT NOT NULL,\n"
     "  started_at INTEGER NOT NULL,\n"
     "  PRIMARY KEY(location_id,fingerprint)\n"
     ");"},
    {"table", "reply_routes",
     "CREATE TABLE IF NOT EXISTS reply_routes(\n"
     "  location_id TEXT NOT NULL,\n"
     "  handle TEXT NOT NULL,\n"
     "  chat_guid TEXT NOT NULL,\n"
     "  PRIMARY KEY(location_id,handle)\n"
     ");"},
    {"table", "imessage_only",
     "CREATE TABLE IF NOT EXISTS imessage_only(\n"
     "  location_id TEXT NOT NULL,\n"
     "  handle TEXT NOT NULL,\n"
     "  PRIMARY KEY(location_id,handle)\n"
     ");"},
    {"table", "runtime_cursor",
     "CREATE TABLE IF NOT EXISTS runtime_cursor(\n"
     "  location_id TEXT PRIMARY KEY,\n"
     "  row_id INTEGER NOT NULL\n"
     ");"},
    {"table", "outbox_receipts",
     "CREATE TABLE IF NOT EXISTS outbox_receipts(\n"
     "  id TEXT PRIMARY KEY,\n"
     "  result TEXT NOT NULL\n"
     ");"},
    {"table", "delivery_watch",
     "CREATE TABLE IF NOT EXISTS delivery_watch(\n"
     "  outbox_id TEXT PRIMARY KEY,\n"
     "  location_id TEXT NOT NULL,\n"
     "  guid TEXT,\n"
     "  created_at INTEGER NOT NULL,\n"
     "  checked_at INTEGER NOT NULL,\n"
     "  reported INTEGER NOT NULL,\n"
     "  next_attempt_at INTEGER NOT NULL,\n"
     "  failures INTEGER NOT NULL,\n"
     "  last_error TEXT\n"
     ");"},
    {"index", "delivery_watch_location_attempt_checked",
     "CREATE INDEX IF NOT EXISTS delivery_watch_location_attempt_checked ON "
     "delivery_watch(location_id,next_attempt_at,checked_at);"},
    {"table", "diagnostic_events",
     "CREATE TABLE IF NOT EXISTS diagnostic_events(\n"
     "  location_id TEXT NOT NULL,\n"
     "  code TEXT NOT NULL,\n"
     "  first_at INTEGER NOT NULL,\n"
     "  last_at INTEGER NOT NULL,\n"
     "  count INTEGER NOT NULL,\n"
     "  active INTEGER NOT NULL,\n"
     "  PRIMARY KEY(location_id,code)\n"
     ");"},
    {"table", "diagnostic_recoveries",
     "CREATE TABLE IF NOT EXISTS diagnostic_recoveries(\n"
     "  location_id TEXT NOT NULL,\n"
     "  code TEXT NOT NULL,\n"
     "  recovered_at INTEGER NOT NULL,\n"
     "  PRIMARY KEY(location_id,code)\n"
     ");"},
    {"table", "sync_read_failures",
     "CREATE TABLE IF NOT EXISTS sync_read_failures(\n"
     "  location_id TEXT NOT NULL,\n"
     "  row_id INTEGER NOT NULL,\n"
     "  error_code TEXT NOT NULL,\n"
     "  recorded_at INTEGER NOT NULL,\n"
     "  PRIMARY KEY(location_id,row_id)\n"
     ");"},
};

// Tables whose rows belong to one location, in purge order.
constexpr const char* kPurgeStatements[] = {
    "DELETE FROM reply_routes WHERE location_id<>?",       "DELETE FROM imessage_only WHERE location_id<>?",
    "DELETE FROM pending_messages WHERE location_id<>?",   "DELETE FROM conversation_review WHERE location_id<>?",
    "DELETE FROM crm_sends WHERE location_id<>?",          "DELETE FROM runtime_cursor WHERE location_id<>?",
    "DELETE FROM sync_read_failures WHERE location_id<>?", "DELETE FROM delivery_watch WHERE location_id<>?",
    "DELETE FROM diagnostic_events WHERE location_id<>?",  "DELETE FROM diagnostic_recoveries WHERE location_id<>?",
};

constexpr const char* kDeleteExpired = "DELETE FROM pending_messages WHERE expires_at<=?";

// Whether every table and index is there, read without a lock that could wait
// on a writer: then the CREATE statements, each a transaction of its own, are
// skipped. The plain scan costs less than any statement that names them all.
bool schema_complete(sqlite::Database& db) {
  // Each schema row adds one only if it matches an entry, so SQLite's automatic indexes and
  // unrelated objects add nothing. The count must equal the number of kSchema entries.
  std::size_t found = 0;
  sqlite::Statement objects = db.prepare("SELECT type,name FROM sqlite_schema");
  while (objects.step()) {
    const std::string type = objects.text(0);
    const std::string name = objects.text(1);
    found += std::count_if(std::begin(kSchema), std::end(kSchema),
                           [&](const SchemaObject& object) { return type == object.type && name == object.name; });
  }
  return found == std::size(kSchema);
}

// Each connection's journal; writes nothing on a store that is already in WAL.
// Turning a new file to WAL takes an exclusive lock for which SQLite never
// calls the busy handler, so processes that open a new store together would
// fail at once: they retry here, within the busy time-out.
void enter_wal(sqlite::Database& db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    try {
      db.execute("PRAGMA journal_mode=WAL");
      return;
    } catch (const Error& error) {
      const auto* code = error.find<sqlite::ResultCode>();
      // Masking with 0xFF reduces an extended code to its primary code, so every SQLITE_BUSY
      // variant is retried. Other errors, or a busy error after the deadline, are rethrown.
      if (code == nullptr || (code->extended & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
    // With 5 ms pauses the loop tries roughly 300 times within the 1.5 s time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Message times come from the Messages database; keep the window arithmetic defined at the extremes.
std::int64_t saturating_add(std::int64_t value, std::int64_t delta) {
  std::int64_t result;
  // On overflow the result is clamped to the int64 limit in the direction of delta. For example,
  // INT64_MIN minus 60,000 stays INT64_MIN, so the BETWEEN bounds in crm_send stay ordered.
  if (__builtin_add_overflow(value, delta, &result)) {
    return delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

}  // namespace

// Every stored timestamp and expiry in this store is wall-clock milliseconds from this one source.
std::int64_t now() { return clocks::wall_ms(); }

std::int64_t Store::single_int64(const Use& query) {
  // Meant for EXISTS and COUNT queries, which always yield one row; only the first column is read.
  if (!query->step()) throw Error("Query returned no row");
  return query->int64(0);
}

// One writer serves both JSON types, producing the keys rowId, errorCode and recordedAt.
template <class J>
static void write_failure(J& json, const SyncFailure& failure) {
  json = J::object();
  json["rowId"] = failure.row_id;
  json["errorCode"] = failure.error_code;
  json["recordedAt"] = failure.recorded_at;
}

void to_json(Json& json, const SyncFailure& failure) { write_failure(json, failure); }
void to_json(tidewick::OrderedJson& json, const SyncFailure& failure) { write_failure(json, failure); }

// ---- opening and housekeeping ----

Store Store::open(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // Rejects an empty path, a bare file name with no parent directory, and the root itself.
  if (path.empty() || parent.empty() || path == path.root_path()) throw Error("Invalid queue path");
  config::private_dir(parent);
  sqlite::Database db = sqlite::Database::open(path, kOpenFlags, kBusyTimeout);
  // Runs on every open, so an existing file's mode is also reset to owner read and write; failure
  // throws with errno.
  if (::chmod(path.c_str(), 0600) != 0) throw tidewick::system_error(errno);
  enter_wal(db);
  db.execute("PRAGMA synchronous=NORMAL");
  // When anything is missing, every CREATE ... IF NOT EXISTS runs, leaving existing objects
  // untouched.
  if (!schema_complete(db)) {
    for (const SchemaObject& object : kSchema) db.execute(object.create);
  }
  return Store(std::move(db));
}

Store Store::open_in_config_dir() {
  return open(tidewick::config_files::path(config::dir(), tidewick::config_files::kStateStore));
}

Store Store::open_read_only(const fs::path& path) {
  // Opens without WAL setup, chmod or schema creation; the file must already exist.
  return Store(sqlite::Database::open(path, SQLITE_OPEN_READONLY, kBusyTimeout));
}

void Store::purge(std::string_view location) {
  // Deletes every row belonging to any other location, then expired queue rows of every location.
  // outbox_receipts has no location column and is not purged.
  for (const char* sql : kPurgeStatements) Use(db_.cached(sql))->bind(1, location).run();
  Use(db_.cached(kDeleteExpired))->bind(1, now()).run();
}

ConnectionSettings Store::connection_settings() {
  ConnectionSettings settings;
  {
    Use journal(db_.cached("PRAGMA journal_mode"));
    if (!journal->step()) throw Error("Query returned no row");
    settings.journal_mode = journal->text(0);
  }
  settings.busy_timeout_ms = single_int64(Use(db_.cached("PRAGMA busy_timeout")));
  settings.synchronous = single_int64(Use(db_.cached("PRAGMA synchronous")));
  return settings;
}

void Store::atomically(const std::function<void()>& work) {
  // BEGIN DEFERRED takes no lock until work first reads or writes; commit is reached only if work
  // returns without throwing.
  sqlite::Transaction transaction(db_, "BEGIN DEFERRED");
  work();
  transaction.commit();
}

// ---- review queue ----

void Store::queue(std::string_view location, std::string_view guid, std::string_view handle, std::int64_t received_at) {
  // Messages from an ignored handle are never queued. INSERT OR IGNORE keeps an already queued
  // guid's original times and state.
  if (ignored(location, handle)) return;
  const std::int64_t at = now();
  Use insert(db_.cached("INSERT OR IGNORE INTO pending_messages VALUES(?,?,?,?,'pending',?,?)"));
  insert->bind(1, location).bind(2, guid).bind(3, handle).bind(4, received_at);
  insert->bind(5, at + kHoldMs).bind(6, at);
  insert->run();
}

std::vector<Pending> Store::pending(std::string_view location) {
  const std::int64_t at = now();
  // A read first: with nothing expired, listing takes no write lock, so it
  // never waits for a writer and writes nothing.
  bool expired;
  {
    Use select(db_.cached("SELECT EXISTS(SELECT 1 FROM pending_messages WHERE expires_at<=?)"));
    select->bind(1, at);
    expired = single_int64(select) != 0;
  }
  // The deletion is not limited to this location; expired rows of all locations go.
  if (expired) Use(db_.cached(kDeleteExpired))->bind(1, at).run();
  Use select(
      db_.cached("SELECT guid,handle,received_at FROM pending_messages WHERE location_id=? AND state='pending' "
                 "ORDER BY received_at"));
  select->bind(1, location);
  std::vector<Pending> rows;
  while (select->step()) rows.push_back({select->text(0), select->text(1), select->int64(2)});
  return rows;
}

void Store::remove(std::string_view location, std::string_view guid) {
  Use(db_.cached("DELETE FROM pending_messages WHERE location_id=? AND guid=?"))->bind(1, location).bind(2, guid).run();
}

bool Store::ignored(std::string_view location, std::string_view handle) {
  Use select(db_.cached("SELECT EXISTS(SELECT 1 FROM conversation_review WHERE location_id=? AND handle=?)"));
  select->bind(1, location).bind(2, handle);
  return single_int64(select) != 0;
}

void Store::ignore(std::string_view location, std::string_view handle) {
  const std::int64_t at = now();
  // Removing the reply route and the iMessage-only flag, recording the ignore and hiding queued
  // messages all commit together. Queued rows stay, marked ignored, until they expire.
  sqlite::Transaction transaction(db_, "BEGIN DEFERRED");
  Use(db_.cached("DELETE FROM reply_routes WHERE location_id=? AND handle=?"))->bind(1, location).bind(2, handle).run();
  Use(db_.cached("DELETE FROM imessage_only WHERE location_id=? AND handle=?"))
      ->bind(1, location)
      .bind(2, handle)
      .run();
  Use review(
      db_.cached("INSERT INTO conversation_review VALUES(?,?,'ignored',?) "
                 "ON CONFLICT(location_id,handle) DO UPDATE SET updated_at=excluded.updated_at"));
  review->bind(1, location).bind(2, handle).bind(3, at).run();
  Use(db_.cached("UPDATE pending_messages SET state='ignored' WHERE location_id=? AND handle=?"))
      ->bind(1, location)
      .bind(2, handle)
      .run();
  transaction.commit();
}

void Store::reconnect(std::string_view location, std::string_view handle) {
  const std::int64_t at = now();
  sqlite::Transaction transaction(db_, "BEGIN DEFERRED");
  Use(db_.cached("DELETE FROM conversation_review WHERE location_id=? AND handle=?"))
      ->bind(1, location)
      .bind(2, handle)
      .run();
  // Only messages not yet expired return to pending; expired ones stay ignored until deleted.
  // Routes removed by ignore are not restored.
  Use(db_.cached("UPDATE pending_messages SET state='pending' WHERE location_id=? AND handle=? AND expires_at>?"))
      ->bind(1, location)
      .bind(2, handle)
      .bind(3, at)
      .run();
  transaction.commit();
}

// ---- inbox cursor and unreadable rows ----

std::int64_t Store::cursor(std::string_view location, std::int64_t tip) {
  // The first call for a location stores tip; later calls ignore tip. For example, cursor(L, 500)
  // gives 500, and a later cursor(L, 900) still gives 500.
  Use(db_.cached("INSERT OR IGNORE INTO runtime_cursor VALUES(?,?)"))->bind(1, location).bind(2, tip).run();
  Use select(db_.cached("SELECT row_id FROM runtime_cursor WHERE location_id=?"));
  select->bind(1, location);
  return single_int64(select);
}

void Store::advance(std::string_view location, std::int64_t row_id) {
  // MAX keeps the cursor from moving back: stored 700 with row_id 650 stays 700. SQLite still
  // counts the matched row as changed, so the check fails only when cursor was never called for
  // the location.
  Use(db_.cached("UPDATE runtime_cursor SET row_id=MAX(row_id,?) WHERE location_id=?"))
      ->bind(1, row_id)
      .bind(2, location)
      .run();
  if (db_.changes() != 1) throw Error("Sync checkpoint is missing");
}

void Store::record_unreadable(std::string_view location, std::int64_t row_id, std::string_view error_code) {
  sqlite::Transaction transaction(db_, "BEGIN DEFERRED");
  // INSERT OR IGNORE keeps the first error code and time for a row. Advancing the cursor in the
  // same transaction means a missing cursor row leaves the failure unrecorded too.
  Use(db_.cached("INSERT OR IGNORE INTO sync_read_failures VALUES(?,?,?,?)"))
      ->bind(1, location)
      .bind(2, row_id)
      .bind(3, error_code)
      .bind(4, now())
      .run();
  advance(location, row_id);
  transaction.commit();
}

std::vector<SyncFailure> Store::sync_failures(std::string_view location) {
  Use select(
      db_.cached("SELECT row_id,error_code,recorded_at FROM sync_read_failures WHERE location_id=? ORDER BY row_id"));
  select->bind(1, location);
  std::vector<SyncFailure> rows;
  while (select->step()) rows.push_back({select->int64(0), select->text(1), select->int64(2)});
  return rows;
}

std::int64_t Store::unreadable_count(std::string_view location) {
  Use select(db_.cached("SELECT COUNT(*) FROM sync_read_failures WHERE location_id=?"));
  select->bind(1, location);
  return single_int64(select);
}

// ---- echo suppression ----

std::string Store::fingerprint(std::string_view recipient, std::string_view text) {
  // The NUL byte separates recipient from text, so ("ab", "c") and ("a", "bc") hash differently.
  // Trimming makes texts that differ only by leading or trailing characters removed by
  // unicode::trim match.
  std::string bytes(recipient);
  bytes.push_back('\0');
  bytes.append(unicode::trim(text));
  return crypto::sha256_hex(bytes);
}

void Store::remember_send(std::string_view location, std::string_view recipient, std::string_view text) {
  const std::int64_t at = now();
  // Pruning covers every location, not just this one.
  Use(db_.cached("DELETE FROM crm_sends WHERE started_at<?"))->bind(1, at - kEchoBeforeMs).run();
  Use insert(
      db_.cached("INSERT INTO crm_sends VALUES(?,?,?) "
                 "ON CONFLICT(location_id,fingerprint) DO UPDATE SET started_at=excluded.started_at"));
  insert->bind(1, location).bind(2, fingerprint(recipient, text)).bind(3, at).run();
}

bool Store::crm_send(std::string_view location, std::string_view recipient, std::string_view text, std::int64_t time) {
  Use select(db_.cached(
      "SELECT EXISTS(SELECT 1 FROM crm_sends WHERE location_id=? AND fingerprint=? AND started_at BETWEEN ? AND ?)"));
  select->bind(1, location).bind(2, fingerprint(recipient, text));
  // time is the message's time in ms. For example, time 100,000 matches sends started between
  // 40,000 and 101,000 inclusive.
  select->bind(3, saturating_add(time, -kEchoBeforeMs)).bind(4, saturating_add(time, kEchoAfterMs));
  return single_int64(select) != 0;
}

// ---- reply routes ----

void Store::set_reply_route(std::string_view location, std::string_view handle,
                            const std::optional<std::string>& chat_guid) {
  // A chat GUID inserts or replaces the route; none deletes it.
  if (chat_guid) {
    Use insert(
        db_.cached("INSERT INTO reply_routes VALUES(?,?,?) "
                   "ON CONFLICT(location_id,handle) DO UPDATE SET chat_guid=excluded.chat_guid"));
    insert->bind(1, location).bind(2, handle).bind(3, *chat_guid).run();
  } else {
    Use(db_.cached("DELETE FROM reply_routes WHERE location_id=? AND handle=?"))
        ->bind(1, location)
        .bind(2, handle)
        .run();
  }
}

void Store::set_imessage_only(std::string_view location, std::string_view handle, bool imessage_only) {
  if (imessage_only) {
    Use(db_.cached("INSERT OR IGNORE INTO imessage_only VALUES(?,?)"))->bind(1, location).bind(2, handle).run();
  } else {
    Use(db_.cached("DELETE FROM imessage_only WHERE location_id=? AND handle=?"))
        ->bind(1, location)
        .bind(2, handle)
        .run();
  }
}

ReplyPreferences Store::reply_preferences(std::string_view location, std::string_view handle) {
  Use select(
      db_.cached("SELECT (SELECT chat_guid FROM reply_routes WHERE location_id=?1 AND handle=?2),\n"
                 "EXISTS(SELECT 1 FROM imessage_only WHERE location_id=?1 AND handle=?2)"));
  select->bind(1, location).bind(2, handle);
  if (!select->step()) throw Error("Query returned no row");
  return {select->optional_text(0), select->int64(1) != 0};
}

}  // namespace store
