// A small RAII layer over the SQLite C API. Errors become tidewick::Error with
// the extended result code as a typed cause; statements are reset after use so
// a failed or abandoned query never holds a read or write lock.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sqlite {

// The extended result code of a failed SQLite call.
struct ResultCode {
  int extended;
};

// A column value that does not fit the type asked for: another storage class
// (NULL included where a value is needed) or text that is not valid UTF-8.
struct ConversionError {
  int column;
};

class Database;

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind_blob(int index, std::string_view bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Steps once: true when a row is ready. A failure resets the statement and throws.
  bool step();
  // Steps to the end, ignoring rows, then resets.
  void run();
  // Resets and clears the bindings; safe to call at any time.
  void reset() noexcept;

  int column_count() const noexcept { return sqlite3_column_count(stmt_); }
  int type(int column) const noexcept { return sqlite3_column_type(stmt_, column); }
  bool is_null(int column) const noexcept { return type(column) == SQLITE_NULL; }
  std::int64_t int64(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const noexcept { return sqlite3_column_double(stmt_, column); }
  // The column as bytes of text (SQLite converts numbers); empty for NULL.
  std::string text(int column) const;
  std::string blob(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_int64(int column) const;

  // Strict reads: the column must hold exactly this storage class (text also
  // valid UTF-8), else an Error with a ConversionError cause. The optional
  // forms accept NULL as none.
  std::int64_t read_int64(int column) const;
  std::string read_text(int column) const;
  std::optional<std::int64_t> read_optional_int64(int column) const;
  std::optional<std::string> read_optional_text(int column) const;
  std::optional<std::string> read_optional_blob(int column) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement& checked(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Flags as for sqlite3_open_v2 (SQLITE_OPEN_READONLY, ..._READWRITE | ..._CREATE,
  // ..._URI, ..._NOMUTEX). Extended result codes are always on; the busy
  // timeout is set before anything else is read.
  static Database open(const std::filesystem::path& path, int flags, std::chrono::milliseconds busy_timeout);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements without results.
  void execute(std::string_view sql);
  Statement prepare(std::string_view sql);
  // The connection's prepared statement for `sql`, prepared on first use and
  // kept until the connection closes. Wrap each use in `Use`.
  Statement& cached(std::string_view sql);

  bool autocommit() const noexcept { return sqlite3_get_autocommit(handle_) != 0; }
  std::int64_t last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(handle_); }
  int changes() const noexcept { return sqlite3_changes(handle_); }
  sqlite3* handle() const noexcept { return handle_; }

  // An Error for the connection's most recent failure.
  tidewick::Error error(int rc) const;

 private:
  explicit Database(sqlite3* handle);
  void close() noexcept;
  sqlite3* handle_ = nullptr;
  std::map<std::string, Statement, std::less<>> cache_;
};

// Resets a long-lived (cached) statement when the scope ends, whatever happens.
class Use {
 public:
  explicit Use(Statement& statement) noexcept : statement_(statement) {}
  ~Use() { statement_.reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Statement* operator->() const noexcept { return &statement_; }
  Statement& operator*() const noexcept { return statement_; }

 private:
  Statement& statement_;
};

// BEGIN on construction; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  // `begin` is "BEGIN", "BEGIN DEFERRED", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
  explicit Transaction(Database& db, std::string_view begin = "BEGIN IMMEDIATE");
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace sqlite
