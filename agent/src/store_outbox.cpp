// Outbox claims and results, and the delivery watches that follow sent messages.
#include "agent/src/store.hpp"

namespace store {

using sqlite::Use;
using tidewick::Error;
using tidewick::Json;

// ---- outbox claims, results and delivery watches ----

namespace {

// Claims and results come before a send: one lost in a power cut after the
// helper ran would let the message go out twice. Other writes keep the
// cheaper default.
class FullSync {
 public:
  explicit FullSync(sqlite::Database& db) : db_(db) { db_.execute("PRAGMA synchronous=FULL"); }
  ~FullSync() {
    try {
      db_.execute("PRAGMA synchronous=NORMAL");
    } catch (const Error&) {
      // Only costs speed: the next write is synced in full too.
    }
  }
  FullSync(const FullSync&) = delete;
  FullSync& operator=(const FullSync&) = delete;

 private:
  sqlite::Database& db_;
};

}  // namespace

std::optional<Json> Store::claim_outbox_with(std::string_view id, const Json& pessimistic) {
  const std::string text = tidewick::compact(pessimistic);
  FullSync durable(db_);
  {
    Use select(db_.cached("SELECT result FROM outbox_receipts WHERE id=?"));
    select->bind(1, id);
    if (select->step()) return tidewick::parse_json(select->text(0));
  }
  // No transaction: the primary key refuses a second claim that raced this one.
  Use(db_.cached("INSERT INTO outbox_receipts VALUES(?,?)"))->bind(1, id).bind(2, text).run();
  return std::nullopt;
}

void Store::finish_outbox(std::string_view id, const Json& result) {
  const std::string text = tidewick::compact(result);
  FullSync durable(db_);
  sqlite::Transaction transaction(db_, "BEGIN DEFERRED");
  Use(db_.cached("UPDATE outbox_receipts SET result=? WHERE id=?"))->bind(1, text).bind(2, id).run();
  if (db_.changes() != 1) throw Error("Outbox receipt is missing");  // rolled back by the guard
  Use(db_.cached("UPDATE delivery_watch SET reported=0 WHERE outbox_id=?"))->bind(1, id).run();
  transaction.commit();
}

void Store::queue_receipt_report(std::string_view outbox_id, std::string_view location, const Json& result) {
  // Only a single receipt names one message; a batch result has no GUID of its own.
  std::optional<std::string> guid;
  if (result.is_object()) {
    const auto status = result.find("status");
    const auto found = result.find("guid");
    if (status != result.end() && status->is_string() && found != result.end() && found->is_string()) {
      guid = found->get<std::string>();
    }
  }
  Use insert(db_.cached("INSERT OR IGNORE INTO delivery_watch VALUES(?,?,?,?,0,0,0,0,NULL)"));
  insert->bind(1, outbox_id).bind(2, location).bind(3, guid).bind(4, now()).run();
}

std::vector<receipts::Watch> Store::receipt_watches(std::string_view location, std::int64_t at) {
  Use select(
      db_.cached("SELECT w.outbox_id,w.guid,r.result,w.reported FROM delivery_watch w JOIN outbox_receipts r ON "
                 "r.id=w.outbox_id WHERE w.location_id=?1 AND w.next_attempt_at<=?2 ORDER BY w.checked_at LIMIT 50"));
  select->bind(1, location).bind(2, at);
  std::vector<receipts::Watch> rows;
  while (select->step()) {
    rows.push_back({select->text(0), select->optional_text(1), select->text(2), select->int64(3) != 0});
  }
  return rows;
}

std::int64_t Store::receipt_report_errors(std::string_view location) {
  Use select(db_.cached("SELECT COUNT(*) FROM delivery_watch WHERE location_id=? AND last_error IS NOT NULL"));
  select->bind(1, location);
  return single_int64(select);
}

void Store::keep_receipt_watch(std::string_view outbox_id, std::int64_t checked_at, std::int64_t next_attempt_at) {
  Use update(
      db_.cached("UPDATE delivery_watch SET checked_at=?1,reported=1,next_attempt_at=?2,failures=0,last_error=NULL "
                 "WHERE outbox_id=?3"));
  update->bind(1, checked_at).bind(2, next_attempt_at).bind(3, outbox_id).run();
}

void Store::put_off_receipt_watch(std::string_view outbox_id, std::int64_t checked_at, std::int64_t next_attempt_at) {
  Use update(
      db_.cached("UPDATE delivery_watch SET checked_at=?1,next_attempt_at=?2,failures=failures+1,"
                 "last_error='receipt_unavailable' WHERE outbox_id=?3"));
  update->bind(1, checked_at).bind(2, next_attempt_at).bind(3, outbox_id).run();
}

std::optional<std::int64_t> Store::receipt_watch_failures(std::string_view outbox_id) {
  Use select(db_.cached("SELECT failures FROM delivery_watch WHERE outbox_id=?"));
  select->bind(1, outbox_id);
  if (!select->step()) return std::nullopt;
  return select->read_int64(0);
}

void Store::mark_receipt_reported(std::string_view outbox_id) {
  Use(db_.cached("UPDATE delivery_watch SET reported=1 WHERE outbox_id=?"))->bind(1, outbox_id).run();
}

void Store::end_receipt_watch(std::string_view outbox_id) {
  Use(db_.cached("DELETE FROM delivery_watch WHERE outbox_id=?"))->bind(1, outbox_id).run();
}

void Store::end_reported_receipt_watches(std::int64_t created_before) {
  Use(db_.cached("DELETE FROM delivery_watch WHERE created_at<? AND reported=1"))->bind(1, created_before).run();
}

void Store::watched_results(std::string_view location, const std::function<void(const std::string&)>& each) {
  Use select(db_.cached(
      "SELECT r.result FROM delivery_watch w JOIN outbox_receipts r ON r.id=w.outbox_id WHERE w.location_id=? "
      "ORDER BY w.created_at DESC LIMIT 500"));
  select->bind(1, location);
  while (select->step()) each(select->read_text(0));
}

}  // namespace store
