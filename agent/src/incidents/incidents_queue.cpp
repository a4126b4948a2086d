// The incident queue, support.sqlite.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent/src/incidents/incidents.hpp"
#include "agent/src/store.hpp"
#include "common/config_files.hpp"
#include "common/crypto.hpp"

namespace incidents {

namespace fs = std::filesystem;
using tidewick::Error;

namespace {

constexpr std::int64_t kRetentionMs = 604'800'000;     // 7 days
constexpr std::int64_t kLikeReportWindowMs = 300'000;  // 5 minutes
constexpr std::int64_t kMaxWaiting = 32;

// FULL synchronous writes with a DELETE journal keep a queued report on disk once insert returns.
// The busy timeout lets concurrent processes wait for the lock rather than fail at once.
constexpr std::string_view kSchema =
    "PRAGMA busy_timeout=1500; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS reports(id TEXT PRIMARY KEY,scope TEXT NOT NULL,at INTEGER NOT NULL,"
    "body TEXT NOT NULL,sent INTEGER NOT NULL,signature TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reports_sent_at ON reports(sent,at);"
    "CREATE INDEX IF NOT EXISTS reports_signature_at ON reports(signature,at);"
    "CREATE TABLE IF NOT EXISTS session(scope TEXT PRIMARY KEY,since INTEGER NOT NULL);";

// True only when the query returns a row whose first column is non-zero, which is how the EXISTS
// queries report a match.
bool exists(sqlite::Statement& statement) {
  sqlite::Use use(statement);
  return statement.step() && statement.int64(0) != 0;
}

}  // namespace

std::string scope(const config::Config& settings) { return crypto::sha256_hex(settings.token()); }

fs::path queue_path() { return tidewick::config_files::path(config::dir(), tidewick::config_files::kSupportQueue); }

Queue Queue::open(const fs::path& path, const std::string& scope) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) throw Error("Diagnostic directory unavailable");
  config::private_dir(parent);
  Queue queue(sqlite::Database::open(path,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     std::chrono::milliseconds(1500)));
  // The mode is set on every open, so a file created by SQLite with looser permissions ends up
  // readable by its owner only.
  if (::chmod(path.c_str(), 0600) != 0) throw tidewick::system_error(errno);
  queue.db_.execute(kSchema);
  const std::int64_t now = store::now();
  // Reports of any other pairing, and reports more than 7 days older than now, are removed on
  // every open. Sent rows are aged out the same way.
  queue.db_.prepare("DELETE FROM reports WHERE scope<>?1 OR at<?2").bind(1, scope).bind(2, now - kRetentionMs).run();
  queue.db_.prepare("DELETE FROM session WHERE scope<>?").bind(1, scope).run();
  // OR IGNORE keeps the first start time, so since() reports when this pairing first opened the
  // queue, not the latest open.
  queue.db_.prepare("INSERT OR IGNORE INTO session VALUES(?1,?2)").bind(1, scope).bind(2, now).run();
  return queue;
}

void Queue::insert(const std::string& scope, const Incident& incident) {
  // One write transaction, so two processes cannot both pass the checks.
  sqlite::Transaction transaction(db_);
  if (exists(db_.cached("SELECT EXISTS(SELECT 1 FROM reports WHERE id=?)").bind(1, incident.id))) return;
  const std::string like = signature(incident);
  // Sent rows are checked too, so an uploaded report still suppresses like ones. For example, a
  // like report stored at 800,000 suppresses a new one at 1,000,000, because 800,000 > 1,000,000 −
  // 300,000.
  if (exists(db_.cached("SELECT EXISTS(SELECT 1 FROM reports WHERE signature=?1 AND at>?2)")
                 .bind(1, like)
                 .bind(2, incident.occurred_at - kLikeReportWindowMs))) {
    return;
  }
  {
    sqlite::Statement& count = db_.cached("SELECT COUNT(*) FROM reports WHERE sent=0");
    sqlite::Use use(count);
    // With 32 reports already waiting (a count above 31), the new one is refused with an error
    // rather than silently dropped.
    if (count.step() && count.int64(0) > kMaxWaiting - 1) throw Error("Crash report queue is full");
  }
  sqlite::Statement& add = db_.cached("INSERT INTO reports VALUES(?1,?2,?3,?4,0,?5)");
  sqlite::Use use(add);
  add.bind(1, incident.id)
      .bind(2, scope)
      .bind(3, incident.occurred_at)
      .bind(4, stored_form(incident))
      .bind(5, like)
      .run();
  transaction.commit();
}

std::vector<Incident> Queue::pending() {
  // Returns at most three waiting reports per call, in capture-time order, parsed back from their
  // stored form.
  sqlite::Statement& select = db_.cached("SELECT body FROM reports WHERE sent=0 ORDER BY at LIMIT 3");
  sqlite::Use use(select);
  std::vector<Incident> waiting;
  while (select.step()) waiting.push_back(read_incident(select.text(0)));
  return waiting;
}

void Queue::mark_sent(const std::string& id) {
  // The body is cleared but the row is kept, so its id and signature still block duplicates until
  // the 7-day purge.
  sqlite::Statement& mark = db_.cached("UPDATE reports SET sent=1,body='' WHERE id=? AND sent=0");
  sqlite::Use use(mark);
  mark.bind(1, id).run();
  if (db_.changes() != 1) throw Error("Crash acknowledgement unavailable");
}

std::int64_t Queue::since(const std::string& scope) {
  sqlite::Statement& select = db_.cached("SELECT since FROM session WHERE scope=?");
  sqlite::Use use(select);
  select.bind(1, scope);
  // No session row means open has not been called for this scope on this file.
  if (!select.step()) throw Error("Diagnostic session unavailable");
  return select.int64(0);
}

}  // namespace incidents
