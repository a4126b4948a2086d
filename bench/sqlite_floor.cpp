// The least a program pays to answer `review count` with the agent's SQLite:
// it opens the store with the agent's flags and connection settings and
// counts three of the tables the answer reads, and does nothing else. Linked as
// the release agent is, so its start cost is a floor for the agent's.
// Usage: sqlite_floor STORE LOCATION
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: sqlite_floor STORE LOCATION\n", stderr);
    return 2;
  }
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(argv[1], &db, flags, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA busy_timeout=1500; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const char* const counts[] = {
      "SELECT count(DISTINCT handle) FROM pending_messages WHERE location_id=?1 AND state='pending'",
      "SELECT count(*) FROM sync_read_failures WHERE location_id=?1",
      "SELECT count(*) FROM diagnostic_events WHERE location_id=?1",
  };
  for (const char* sql : counts) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(statement, 1, argv[2], -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
      std::fprintf(stderr, "sqlite_floor: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    std::printf("%lld\n", sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
  }
  return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
