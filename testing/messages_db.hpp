// Messages databases for tests, built from the real schema, with rows added
// per test, including the damaged values a reader must survive (NULLs, other
// storage classes, text that is not UTF-8).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "testing/process.hpp"

namespace testkit {

// One column value in any storage class. Text is written as given, valid
// UTF-8 or not.
struct Value {
  enum class Kind { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;

  Value(std::nullptr_t = nullptr) {}
  Value(int value) : kind(Kind::integer), integer(value) {}
  Value(std::int64_t value) : kind(Kind::integer), integer(value) {}
  Value(double value) : kind(Kind::real), real(value) {}
  Value(const char* text) : kind(Kind::text), bytes(text) {}
  Value(std::string text) : kind(Kind::text), bytes(std::move(text)) {}
  static Value blob(std::string bytes);
};

// Column name and value pairs; a later pair overrides an earlier one.
using Columns = std::vector<std::pair<std::string, Value>>;

enum class Journal { rollback, wal };

// The optional message columns of the receipt readers.
inline const std::vector<std::string> kReceiptColumns = {"is_delivered", "date_delivered", "date_read",
                                                         "destination_caller_id"};

struct MessagesDbOptions {
  Journal journal = Journal::rollback;
  // Message columns left out, as in databases of older systems (see kReceiptColumns).
  std::vector<std::string> missing_columns;
  // message.guid without its NOT NULL constraint, so a test can store a NULL GUID.
  bool nullable_guid = false;
};

struct Chat {
  std::int64_t rowid = 0;
  std::string guid;
  std::string identifier;
  std::string service;
  std::vector<std::int64_t> handles;  // participants' handle row ids
};

class MessagesDb {
 public:
  // chat.db in a temporary folder of its own.
  explicit MessagesDb(MessagesDbOptions options = {});
  // A database at `file` (its folder is created).
  explicit MessagesDb(std::filesystem::path file, MessagesDbOptions options = {});

  const std::filesystem::path& path() const { return path_; }
  // The read-write connection the rows are written through.
  sqlite::Database& db() { return db_; }

  // Inserts one row and returns its row id.
  std::int64_t insert(std::string_view table, const Columns& columns);

  std::int64_t handle(std::string_view id, std::string_view service = "iMessage");
  // A one-to-one chat with a new handle: GUID "{service};-;{id}", identifier `id`.
  Chat direct_chat(std::string_view id, std::string_view service = "iMessage");
  // A group chat with new handles: GUID "{service};+;chat{n}", identifier "chat{n}".
  Chat group_chat(const std::vector<std::string>& ids, std::string_view service = "iMessage");

  // A message in `chat` (joined to it). Unless `columns` say otherwise: GUID
  // "MSG-{n}", date 700,000,000 + n seconds, the chat's service, handle_id the
  // chat's first participant, and the schema's defaults (incoming, not sent).
  std::int64_t message(const Chat& chat, const Columns& columns = {});
  // A message in no chat at all, or joined later with join().
  std::int64_t loose_message(const Columns& columns);
  void join(const Chat& chat, std::int64_t message);
  // An attachment row of `message` with this filename (and other columns).
  std::int64_t attachment(std::int64_t message, Value filename, const Columns& columns = {});

 private:
  void create(const MessagesDbOptions& options);

  std::optional<TempDir> temp_;
  std::filesystem::path path_;
  sqlite::Database db_;
  int serial_ = 0;
};

}  // namespace testkit
