// The stored state of each diagnostic code per location.
#include "agent/src/store.hpp"

#include "common/log.hpp"

namespace store {

using diagnostics::Code;
using sqlite::Use;

// Turning a code on upserts its row. The first time sets first_at and last_at to now with count 1;
// later times move last_at and add one to count, while first_at stays. Turning it off clears
// active and stamps the recovery time in one transaction, so both land or neither does.
bool Store::record_diagnostic(std::string_view location, Code code, bool active) {
  const std::string_view name = diagnostics::name(code);
  const std::int64_t at = now();
  if (active) {
    bool was_active;
    {
      // This is read before the upsert because afterwards the row is active either way, and this
      // call could not tell whether it turned the code on.
      Use select(
          db_.cached("SELECT EXISTS(SELECT 1 FROM diagnostic_events WHERE location_id=?1 AND code=?2 AND active=1)"));
      select->bind(1, location).bind(2, name);
      if (!select->step()) throw tidewick::Error("Query returned no row");
      was_active = select->int64(0) != 0;
    }
    Use(db_.cached("INSERT INTO diagnostic_events VALUES(?1,?2,?3,?3,1,1) ON CONFLICT(location_id,code) "
                   "DO UPDATE SET last_at=excluded.last_at,count=count+1,active=1"))
        ->bind(1, location)
        .bind(2, name)
        .bind(3, at)
        .run();
    // A code that is already active still has its count and last_at bumped above; only the first
    // activation writes a line and returns true.
    if (was_active) return false;
    tidewick::write_stderr_line(diagnostics::diagnostic_line(code, true, at));
    return true;
  }

  bool recovered;
  {
    sqlite::Transaction transaction(db_, "BEGIN DEFERRED");
    Use(db_.cached("UPDATE diagnostic_events SET active=0 WHERE location_id=? AND code=? AND active=1"))
        ->bind(1, location)
        .bind(2, name)
        .run();
    // The UPDATE only matches rows that were active. Clearing a code that is off or was never
    // recorded therefore changes nothing, stores no recovery and prints nothing.
    recovered = db_.changes() > 0;
    if (recovered) {
      Use(db_.cached("INSERT INTO diagnostic_recoveries VALUES(?,?,?) "
                     "ON CONFLICT(location_id,code) DO UPDATE SET recovered_at=excluded.recovered_at"))
          ->bind(1, location)
          .bind(2, name)
          .bind(3, at)
          .run();
    }
    transaction.commit();
  }
  if (recovered) tidewick::write_stderr_line(diagnostics::diagnostic_line(code, false, at));
  return false;
}

std::vector<diagnostics::Event> Store::diagnostic_events(std::string_view location) {
  // A recovery time is shown only for an inactive event whose recovery is not older than its last
  // activation; last_at 300 with recovered_at 200 yields none.
  Use select(
      db_.cached("SELECT e.code, e.first_at, e.last_at, e.count, e.active,\n"
                 "       CASE WHEN e.active=0 AND r.recovered_at>=e.last_at THEN r.recovered_at END\n"
                 "  FROM diagnostic_events e LEFT JOIN diagnostic_recoveries r USING(location_id,code)\n"
                 " WHERE e.location_id=? ORDER BY e.last_at DESC"));
  select->bind(1, location);
  struct Row {
    std::string code;
    diagnostics::Event event;
  };
  std::vector<Row> rows;
  while (select->step()) {
    // There is one row per code at most; more means the table is not ours.
    if (rows.size() == diagnostics::detail::Names<Code>::names.size()) {
      throw tidewick::Error("Invalid diagnostic event count");
    }
    diagnostics::Event event;
    event.first_at = select->int64(1);
    event.last_at = select->int64(2);
    event.count = select->int64(3);
    event.active = select->int64(4) != 0;
    event.recovered_at = select->optional_int64(5);
    rows.push_back({select->text(0), event});
  }
  std::vector<diagnostics::Event> events;
  for (Row& row : rows) {
    const diagnostics::Event& e = row.event;
    // Rows are checked only after all are read, so one damaged row, such as count 0 or last_at
    // before first_at, refuses the whole list.
    if (e.first_at < 1 || e.last_at < e.first_at || e.count < 1) throw tidewick::Error("Invalid diagnostic event");
    row.event.code = diagnostics::parse_name<Code>(row.code);
    events.push_back(row.event);
  }
  return events;
}

}  // namespace store
