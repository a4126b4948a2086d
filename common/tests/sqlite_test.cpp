/*
 * Drives the sqlite wrapper against real database files. It covers opening with flags and a
 * duration, binding and reading each storage class, and extended result codes on failures.
 * Transaction rolls back unless commit() is called, and Use resets a statement when it leaves
 * scope. The per-connection statement cache is checked too. Each test makes its own TempFile, so
 * tests share no database.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/sqlite.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Read-write, creating the file if absent, in SQLite's no-mutex mode, so a connection must not be
// used from two threads at once.
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

struct TempFile {
  fs::path path = fs::temp_directory_path() /
                  ("sqlite-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".db");
  ~TempFile() {
    // Removes the database and the WAL, shared-memory and rollback-journal side files SQLite may
    // leave beside it; fs::remove just returns false for one that is absent.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
  }
};

}  // namespace

TEST(Sqlite, BindsAndReadsEveryStorageClass) {
  TempFile file;
  auto db = sqlite::Database::open(file.path, kReadWrite, 1500ms);
  db.execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)");
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.bind(1, std::int64_t{INT64_MIN}).bind(2, 2.5).bind(3, std::string("a\0b", 3));
  insert.bind_blob(4, std::string("\x00\xFF", 2)).bind(5, std::optional<std::string>{});
  insert.run();
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.int64(0), INT64_MIN);
  EXPECT_EQ(select.real(1), 2.5);
  EXPECT_EQ(select.text(2), std::string("a\0b", 3));
  EXPECT_EQ(select.blob(3), std::string("\x00\xFF", 2));
  EXPECT_TRUE(select.is_null(4));
  EXPECT_EQ(select.optional_text(4), std::nullopt);
  EXPECT_FALSE(select.step());
}

TEST(Sqlite, ErrorsCarryExtendedCodesAndLeaveNoTransactionOpen) {
  TempFile file;
  auto db = sqlite::Database::open(file.path, kReadWrite, 1500ms);
  db.execute("CREATE TABLE t(k TEXT PRIMARY KEY)");
  db.execute("INSERT INTO t VALUES ('x')");
  {
    sqlite::Transaction transaction(db);
    try {
      db.prepare("INSERT INTO t VALUES ('x')").run();
      FAIL() << "no constraint error";
    } catch (const tidewick::Error& error) {
      ASSERT_NE(error.find<sqlite::ResultCode>(), nullptr);
      EXPECT_EQ(error.find<sqlite::ResultCode>()->extended, SQLITE_CONSTRAINT_PRIMARYKEY);
    }
  }
  // Leaving the scope without commit rolled back, so the connection is in autocommit again even
  // after the failed insert.
  EXPECT_TRUE(db.autocommit());
  EXPECT_THROW(db.prepare("SELECT nope FROM t"), tidewick::Error);
  EXPECT_THROW(sqlite::Database::open("/nonexistent-dir/x.db", SQLITE_OPEN_READONLY, 1500ms), tidewick::Error);
}

TEST(Sqlite, UseResetsAnAbandonedQuerySoWritersAreNotBlocked) {
  TempFile file;
  auto reader = sqlite::Database::open(file.path, kReadWrite, 1500ms);
  // In DELETE journal mode a reader's shared lock holds off writers, which is what the abandoned
  // query would otherwise cause.
  reader.execute("PRAGMA journal_mode=DELETE; CREATE TABLE t(v); INSERT INTO t VALUES (1), (2);");
  auto writer = sqlite::Database::open(file.path, kReadWrite, 0ms);
  auto query = reader.prepare("SELECT v FROM t");
  {
    sqlite::Use use(query);
    ASSERT_TRUE(use->step());  // holds a shared lock until reset
  }
  EXPECT_NO_THROW(writer.execute("INSERT INTO t VALUES (3)"));
  {
    sqlite::Use use(query);
    int rows = 0;
    while (use->step()) ++rows;
    // The second Use starts the query afresh and sees the row added after the first was abandoned:
    // 2 + 1 = 3.
    EXPECT_EQ(rows, 3);
  }
}

TEST(Sqlite, CommittedTransactionKeepsItsWork) {
  TempFile file;
  auto db = sqlite::Database::open(file.path, kReadWrite, 1500ms);
  db.execute("CREATE TABLE t(v)");
  {
    sqlite::Transaction transaction(db);
    db.execute("INSERT INTO t VALUES (1)");
    transaction.commit();
  }
  {
    sqlite::Transaction transaction(db);
    db.execute("INSERT INTO t VALUES (2)");
  }  // rolled back
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64(0), 1);
}

TEST(Sqlite, CachedStatementIsPreparedOnceAndReusableAfterAFailure) {
  TempFile file;
  auto db = sqlite::Database::open(file.path, kReadWrite, 1500ms);
  db.execute("CREATE TABLE t(k TEXT PRIMARY KEY)");
  sqlite::Statement& insert = db.cached("INSERT INTO t VALUES (?)");
  EXPECT_EQ(&db.cached("INSERT INTO t VALUES (?)"), &insert);
  { sqlite::Use(insert)->bind(1, "a").run(); }
  {
    sqlite::Use use(insert);
    use->bind(1, "a");
    EXPECT_THROW(use->run(), tidewick::Error);
  }
  // The constraint failure left no transaction open, and the next Use of the same cached statement
  // still works.
  EXPECT_TRUE(db.autocommit());
  { sqlite::Use(insert)->bind(1, "b").run(); }

  sqlite::Database moved = std::move(db);  // the cache moves with its connection
  auto count = moved.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64(0), 2);
  // The address is unchanged after the move, so the cached Statement was carried over, not
  // prepared again.
  EXPECT_EQ(&moved.cached("INSERT INTO t VALUES (?)"), &insert);
}
