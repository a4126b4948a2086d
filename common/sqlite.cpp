/*
 * Opens SQLite connections, prepares and caches statements, binds parameters, reads columns and
 * runs transactions, turning each failing result code into an Error with a ResultCode or
 * ConversionError cause. A Database owns the handle and a map of cached statements keyed by SQL
 * text. Each Statement keeps the raw connection pointer for its error messages, so statements are
 * finalized before the connection closes. Cached statements are reset by Use after each use. A
 * Transaction begins on construction and rolls back unless commit succeeded.
 */
#include "common/sqlite.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/text.hpp"

namespace sqlite {

using tidewick::Error;

namespace {

Error error_of(sqlite3* db, int rc) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ (266) has low byte 10,
  // which is SQLITE_IOERR. So only a connection error whose primary code matches `rc` is reported
  // with its extended code and message.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The connection's last error can be stale when `rc` came from elsewhere.
  if ((extended & 0xFF) != (rc & 0xFF)) return Error(sqlite3_errstr(rc), ResultCode{rc});
  return Error(message, ResultCode{extended});
}

// Before SQLite's first use in the process. Each new page cache would begin
// with 20 page slots carved from one allocation, all touched at once, where
// the agent's one-shot commands read a few pages: every touched page is a
// fault that costs more than the reads. Nothing reads SQLite's memory
// statistics, and keeping them takes a mutex around every allocation.
bool configure_once() {
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}

}  // namespace

// ---- Database ----

Database Database::open(const std::filesystem::path& path, int flags, std::chrono::milliseconds busy_timeout) {
  // The function-local static runs configure_once a single time, before the first open.
  // sqlite3_config is refused once SQLite has initialised.
  [[maybe_unused]] static const bool configured = configure_once();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every path, even a failed open
  if (rc != SQLITE_OK) {
    // With no handle at all, only the code's generic text is available.
    if (raw == nullptr) throw Error(sqlite3_errstr(rc), ResultCode{rc});
    throw error_of(raw, rc);
  }
  sqlite3_extended_result_codes(raw, 1);
  // The millisecond count is narrowed to int.
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  return db;
}

Database::Database(sqlite3* handle) : handle_(handle) {}

// The moved-from object keeps a null handle, so its destructor closes nothing.
Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
  cache_.clear();  // finalized first, so the connection really closes here
  if (handle_ != nullptr) sqlite3_close_v2(std::exchange(handle_, nullptr));
}

Error Database::error(int rc) const { return error_of(handle_, rc); }

void Database::execute(std::string_view sql) {
  // sqlite3_exec needs NUL-terminated text, which a string_view need not be.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return;
  const std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
  // The message is copied before SQLite's allocation is freed.
  sqlite3_free(message);
  throw Error(detail, ResultCode{sqlite3_extended_errcode(handle_)});
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the length lets `sql` lack a terminator. Only the first statement is compiled, and any
  // text after it is ignored.
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw error_of(handle_, rc);
  }
  // Success with no statement means the text held only white space or comments.
  if (stmt == nullptr) throw Error("Empty SQL statement", ResultCode{SQLITE_MISUSE});
  return Statement(handle_, stmt);
}

Statement& Database::cached(std::string_view sql) {
  // std::less<> lets the lookup use the view without building a string. Map nodes never move, so
  // the returned reference lasts until the connection closes.
  if (auto found = cache_.find(sql); found != cache_.end()) return found->second;
  // prepare runs before insertion, so a failing prepare adds nothing to the cache.
  return cache_.emplace(std::string(sql), prepare(sql)).first->second;
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement being replaced is finalized before taking over the other's handles.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::checked(int rc) {
  if (rc != SQLITE_OK) throw error_of(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) { return checked(sqlite3_bind_int64(stmt_, index, value)); }

Statement& Statement::bind(int index, double value) { return checked(sqlite3_bind_double(stmt_, index, value)); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the bind.
  return checked(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::nullptr_t) { return checked(sqlite3_bind_null(stmt_, index)); }

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  return checked(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured before the reset, so it describes the failed step.
  Error error = error_of(db_, rc);
  sqlite3_reset(stmt_);
  throw error;
}

void Statement::run() {
  // Use resets the statement even when a step throws midway.
  Use use(*this);
  while (step()) {
  }
}

void Statement::reset() noexcept {
  // A moved-from statement has nothing to reset.
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  // Clearing sets every parameter back to NULL, so a cached statement never carries an old value
  // into its next use.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
  // The text is fetched before its byte count, so the count is that of the converted text. Using
  // the length keeps embedded NUL bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

namespace {

// Used only in conversion messages. Any code that is not one of the four named types is labelled
// NULL.
const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

Error conversion_error(int column, std::string_view what) {
  // For example, "Column 2 holds REAL".
  return Error(fmt::format("Column {} holds {}", column, what), ConversionError{column});
}

}  // namespace

std::int64_t Statement::read_int64(int column) const {
  // There is no conversion: a REAL 3.0 or the TEXT "3" is refused.
  if (type(column) != SQLITE_INTEGER) throw conversion_error(column, storage_class(type(column)));
  return int64(column);
}

std::string Statement::read_text(int column) const {
  if (type(column) != SQLITE_TEXT) throw conversion_error(column, storage_class(type(column)));
  std::string value = text(column);
  // SQLite stores whatever bytes were bound as text, so their validity is checked here.
  if (!tidewick::valid_utf8(value)) throw conversion_error(column, "text that is not valid UTF-8");
  return value;
}

std::optional<std::int64_t> Statement::read_optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return read_int64(column);
}

std::optional<std::string> Statement::read_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return read_text(column);
}

std::optional<std::string> Statement::read_optional_blob(int column) const {
  if (is_null(column)) return std::nullopt;
  // A TEXT value is refused here rather than returned as bytes.
  if (type(column) != SQLITE_BLOB) throw conversion_error(column, storage_class(type(column)));
  return blob(column);
}

// ---- Transaction ----

Transaction::Transaction(Database& db, std::string_view begin) : db_(db) { db_.execute(begin); }

Transaction::~Transaction() {
  // SQLite may already have rolled back after some errors; then there is nothing to undo.
  if (open_ && !db_.autocommit()) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.execute("COMMIT");
  // The flag is cleared only after COMMIT succeeds, so a failed COMMIT leaves the destructor to
  // roll back.
  open_ = false;
}

}  // namespace sqlite
