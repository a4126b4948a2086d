/*
 * Builds a test Messages database from a schema file and fills it through small helpers. create()
 * runs from each constructor and can loosen the message guid, drop columns together with their
 * indexes, or switch to WAL. Every row goes through insert(), which binds each Value by kind.
 * Helpers start from default columns that the caller's Columns override by name. One serial_
 * counter numbers group chats, messages and attachments alike, so their generated identifiers
 * differ within one database.
 */
#include "testing/messages_db.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/file.hpp"

namespace testkit {

namespace fs = std::filesystem;

namespace {

sqlite::Database open_new(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The folder is made first because SQLite creates the file but not its directory. Opening waits
  // up to 1500 ms.
  return sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::chrono::milliseconds(1500));
}

void bind(sqlite::Statement& statement, int index, const Value& value) {
  switch (value.kind) {
    case Value::Kind::null:
      statement.bind(index, nullptr);
      break;
    case Value::Kind::integer:
      statement.bind(index, value.integer);
      break;
    case Value::Kind::real:
      statement.bind(index, value.real);
      break;
    case Value::Kind::text:
      statement.bind(index, std::string_view(value.bytes));
      break;
    case Value::Kind::blob:
      statement.bind_blob(index, value.bytes);
      break;
  }
}

// Overrides replace a default in place by name, and new names are appended. For example, defaults
// {guid, date} with {date, text} keep guid, take the new date, then add text.
Columns merged(Columns defaults, const Columns& overrides) {
  for (const auto& [name, value] : overrides) {
    auto found = std::find_if(defaults.begin(), defaults.end(), [&](const auto& pair) { return pair.first == name; });
    if (found != defaults.end()) {
      found->second = value;
    } else {
      defaults.emplace_back(name, value);
    }
  }
  return defaults;
}

}  // namespace

Value Value::blob(std::string bytes) {
  Value value;
  value.kind = Kind::blob;
  value.bytes = std::move(bytes);
  return value;
}

MessagesDb::MessagesDb(MessagesDbOptions options)
    : temp_(std::in_place), path_(temp_->path() / "chat.db"), db_(open_new(path_)) {
  create(options);
}

MessagesDb::MessagesDb(fs::path file, MessagesDbOptions options) : path_(std::move(file)), db_(open_new(path_)) {
  create(options);
}

void MessagesDb::create(const MessagesDbOptions& options) {
  // The swap needs this exact text in the schema file. Any change to its spelling there makes
  // create() throw.
  std::string schema = tidewick::read_file(TESTKIT_MESSAGES_SCHEMA);
  if (options.nullable_guid) {
    const std::string head = "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, ";
    const std::string strict = head + "guid TEXT UNIQUE NOT NULL,";
    const auto at = schema.find(strict);
    if (at == std::string::npos) throw std::logic_error("message table not found in the schema");
    schema.replace(at, strict.size(), head + "guid TEXT UNIQUE,");
  }
  db_.execute(schema);
  for (const std::string& column : options.missing_columns) {
    // Indexes over the column go with it, as they would not exist in such a database.
    std::vector<std::string> indexes;
    auto find =
        db_.prepare("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='message' AND instr(sql, ?1) > 0");
    find.bind(1, column);
    while (find.step()) indexes.push_back(find.text(0));
    for (const std::string& index : indexes) db_.execute("DROP INDEX " + index);
    // SQLite refuses to drop a column that is still indexed, so the indexes have to go first.
    db_.execute("ALTER TABLE message DROP COLUMN " + column);
  }
  if (options.journal == Journal::wal) db_.execute("PRAGMA journal_mode=WAL");
}

std::int64_t MessagesDb::insert(std::string_view table, const Columns& columns) {
  std::string names;
  std::string marks;
  for (const auto& [name, value] : columns) {
    // For example, columns id and service give "INSERT INTO handle (id,service) VALUES (?,?)",
    // bound 1-based in the same order.
    names += (names.empty() ? "" : ",") + name;
    marks += marks.empty() ? "?" : ",?";
  }
  auto statement = db_.prepare("INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")");
  for (std::size_t i = 0; i < columns.size(); ++i) bind(statement, static_cast<int>(i) + 1, columns[i].second);
  statement.run();
  return db_.last_insert_rowid();
}

std::int64_t MessagesDb::handle(std::string_view id, std::string_view service) {
  // Each call adds a new handle row, even for an id already present.
  return insert("handle", {{"id", std::string(id)}, {"service", std::string(service)}});
}

Chat MessagesDb::direct_chat(std::string_view id, std::string_view service) {
  Chat chat;
  // The guid is the service, ";-;" and the id, and the chat is joined to the one handle just
  // added.
  chat.guid = std::string(service) + ";-;" + std::string(id);
  chat.identifier = std::string(id);
  chat.service = std::string(service);
  chat.handles.push_back(handle(id, service));
  chat.rowid = insert(
      "chat",
      {{"guid", chat.guid}, {"chat_identifier", chat.identifier}, {"service_name", chat.service}, {"style", 45}});
  insert("chat_handle_join", {{"chat_id", chat.rowid}, {"handle_id", chat.handles.front()}});
  return chat;
}

Chat MessagesDb::group_chat(const std::vector<std::string>& ids, std::string_view service) {
  Chat chat;
  // The first group in a new database gets "chat100001". Later numbers depend on how many messages
  // and attachments came before, since they share the counter.
  chat.identifier = "chat" + std::to_string(100000 + ++serial_);
  chat.guid = std::string(service) + ";+;" + chat.identifier;
  chat.service = std::string(service);
  chat.rowid = insert(
      "chat",
      {{"guid", chat.guid}, {"chat_identifier", chat.identifier}, {"service_name", chat.service}, {"style", 43}});
  for (const std::string& id : ids) {
    chat.handles.push_back(handle(id, service));
    insert("chat_handle_join", {{"chat_id", chat.rowid}, {"handle_id", chat.handles.back()}});
  }
  return chat;
}

std::int64_t MessagesDb::loose_message(const Columns& columns) {
  const int n = ++serial_;
  return insert(
      "message",
      merged({{"guid", "MSG-" + std::to_string(n)}, {"date", std::int64_t{700'000'000} + n}, {"service", "iMessage"}},
             columns));
}

std::int64_t MessagesDb::message(const Chat& chat, const Columns& columns) {
  // The chat's service and first handle are defaults that the caller's columns can still replace.
  Columns defaults = {{"service", chat.service}};
  if (!chat.handles.empty()) defaults.emplace_back("handle_id", chat.handles.front());
  // One commit for the row and its chat link, so a running agent never sees
  // the row outside its chat; a savepoint nests inside a test's own transaction.
  db_.execute("SAVEPOINT message");
  try {
    const std::int64_t rowid = loose_message(merged(std::move(defaults), columns));
    join(chat, rowid);
    db_.execute("RELEASE message");
    return rowid;
  } catch (...) {
    // Undoes the row and any link, then ends the savepoint so it no longer sits on the transaction
    // stack.
    db_.execute("ROLLBACK TO message; RELEASE message");
    throw;
  }
}

void MessagesDb::join(const Chat& chat, std::int64_t message) {
  insert("chat_message_join", {{"chat_id", chat.rowid}, {"message_id", message}});
}

std::int64_t MessagesDb::attachment(std::int64_t message, Value filename, const Columns& columns) {
  // The same guid fills original_guid. The filename is a Value, so it can be null.
  const std::string guid = "ATT-" + std::to_string(++serial_);
  const std::int64_t rowid = insert(
      "attachment", merged({{"guid", guid}, {"original_guid", guid}, {"filename", std::move(filename)}}, columns));
  insert("message_attachment_join", {{"message_id", message}, {"attachment_id", rowid}});
  return rowid;
}

}  // namespace testkit
