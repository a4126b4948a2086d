#include "agent/src/messages/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <set>

#include "agent/src/config.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace messages {

using tidewick::Error;

namespace {

constexpr std::int64_t kAppleEpochMs = 978'307'200'000;
constexpr std::int64_t kLastSecondsValue = 10'000'000'000;

constexpr const char* kTipSql = "SELECT COALESCE(MAX(ROWID),0) FROM message";

constexpr const char* kReactionSql =
    "SELECT associated_message_type,associated_message_guid,associated_message_emoji,text FROM message WHERE guid=?";

constexpr const char* kReactionTargetSql =
    "SELECT original.text FROM message original\n"
    "JOIN chat_message_join a ON a.message_id=original.ROWID\n"
    "JOIN chat_message_join b ON b.chat_id=a.chat_id\n"
    "JOIN message reaction ON reaction.ROWID=b.message_id\n"
    "WHERE original.guid=?1 AND reaction.guid=?2";

constexpr const char* kEligibleSql =
    "SELECT c.guid,c.chat_identifier,m.is_sent,m.error,\n"
    "(SELECT COUNT(*) FROM chat_handle_join ch WHERE ch.chat_id=c.ROWID)\n"
    "FROM message m JOIN chat_message_join cm ON cm.message_id=m.ROWID JOIN chat c ON c.ROWID=cm.chat_id "
    "WHERE m.guid=?";

constexpr const char* kConversationsSql =
    "SELECT c.ROWID,c.guid,c.display_name,h.id,\n"
    "(SELECT n.service FROM chat_message_join j JOIN message n ON n.ROWID=j.message_id WHERE j.chat_id=c.ROWID "
    "ORDER BY n.date DESC,n.ROWID DESC LIMIT 1),MAX(m.date),\n"
    "(SELECT text FROM message JOIN chat_message_join j ON j.message_id=message.ROWID WHERE j.chat_id=c.ROWID "
    "ORDER BY message.date DESC,message.ROWID DESC LIMIT 1),\n"
    "(SELECT COUNT(*) FROM message_attachment_join a WHERE a.message_id=(SELECT j.message_id FROM chat_message_join j "
    "JOIN message n ON n.ROWID=j.message_id WHERE j.chat_id=c.ROWID ORDER BY n.date DESC,n.ROWID DESC LIMIT 1))\n"
    "FROM chat c JOIN chat_handle_join ch ON ch.chat_id=c.ROWID JOIN handle h ON h.ROWID=ch.handle_id\n"
    "JOIN chat_message_join cm ON cm.chat_id=c.ROWID JOIN message m ON m.ROWID=cm.message_id\n"
    "WHERE (SELECT COUNT(*) FROM chat_handle_join a WHERE a.chat_id=c.ROWID)=1\n"
    "GROUP BY c.ROWID ORDER BY MAX(m.date) DESC";

// The rows of one chat, newest first, with what a conversation shows of them:
// read when the newest row of the list statement cannot be.
constexpr const char* kChatRowsSql =
    "SELECT n.service,n.date,n.text,(SELECT COUNT(*) FROM message_attachment_join a WHERE a.message_id=n.ROWID)\n"
    "FROM chat_message_join j JOIN message n ON n.ROWID=j.message_id WHERE j.chat_id=?\n"
    "ORDER BY n.date DESC,n.ROWID DESC";

// The upper bound reads "?3 IS NULL OR m.ROWID<=?3" in meaning; written with
// COALESCE it also bounds the row id range, so a batch that finds fewer rows
// than its limit (a row in no chat) stops at ?3 instead of scanning the rest
// of the table.
std::string make_batch_sql(std::string_view filter) {
  return fmt::format(
      "SELECT m.ROWID,c.ROWID,m.guid,m.is_from_me,m.date,m.text,m.attributedBody,m.service,\n"
      "CASE WHEN m.is_from_me=1 THEN c.chat_identifier ELSE h.id END,\n"
      "(SELECT COUNT(*) FROM message_attachment_join a WHERE a.message_id=m.ROWID)\n"
      "FROM message m JOIN chat_message_join cm ON cm.message_id=m.ROWID JOIN chat c ON c.ROWID=cm.chat_id\n"
      "LEFT JOIN handle h ON h.ROWID=m.handle_id WHERE {} AND m.ROWID<=COALESCE(?3,9223372036854775807)\n"
      "GROUP BY m.ROWID ORDER BY m.ROWID LIMIT ?2",
      filter);
}

[[noreturn]] void fail(DecodeError error) { throw Error(std::string(code(error)), error); }

// "chat" followed only by ASCII digits: the identifier of a group chat.
bool group_identifier(std::string_view identifier) {
  if (!identifier.starts_with("chat")) return false;
  for (char c : identifier.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string in_quotes(std::string_view target) { return fmt::format("\u201C{}\u201D", target); }

std::string_view removed_kind(std::int64_t type) {
  static constexpr std::string_view kinds[] = {"heart", "thumbs up", "thumbs down", "laugh", "emphasis",
                                               "question mark"};
  return kinds[type - 3000];
}

std::string_view added_verb(std::int64_t type) {
  static constexpr std::string_view verbs[] = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized",
                                               "Questioned"};
  return verbs[type - 2000];
}

// What a conversation shows of its newest row.
struct Newest {
  std::optional<std::string> service;
  std::int64_t date = 0;
  std::optional<std::string> text;
  std::int64_t attachments = 0;
};

// The service, date, text and attachment count in four columns from `first` on.
Newest newest_of(const sqlite::Statement& row, int first) {
  Newest newest;
  newest.service = row.read_optional_text(first);
  newest.date = row.read_int64(first + 1);
  newest.text = row.read_optional_text(first + 2);
  newest.attachments = row.read_int64(first + 3);
  return newest;
}

// The newest row of a chat that can be read; none when no row can.
std::optional<Newest> newest_readable(sqlite::Statement& chat_rows, std::int64_t chat_id) {
  sqlite::Use rows(chat_rows);
  rows->bind(1, chat_id);
  while (rows->step()) {
    if (std::optional<Newest> newest = readable<Newest>([&] { return newest_of(*rows, 0); })) return newest;
  }
  return std::nullopt;
}

Conversation make_conversation(std::int64_t chat_id, std::string guid, std::string handle,
                               const std::optional<std::string>& display_name, const std::optional<Newest>& newest) {
  Conversation conversation;
  conversation.guid = std::move(guid);
  conversation.title = display_name && !unicode::is_blank(*display_name) ? *display_name : handle;
  conversation.handle = std::move(handle);
  conversation.service = service(newest && newest->service ? *newest->service : "");
  std::string preview = newest ? newest->text.value_or("") : "";
  tidewick::erase_all(preview, kObjectReplacement);
  conversation.preview = std::string(unicode::trim(preview));
  if (conversation.preview.empty()) {
    conversation.preview = newest && newest->attachments > 0 ? "Attachment" : "No text";
  }
  conversation.chat_id = chat_id;
  conversation.last_at_ms = newest && newest->date > 0 ? apple_time_ms(newest->date) : 0;
  return conversation;
}

}  // namespace

// ---- records ----

std::string ReadFailure::message() const { return fmt::format("Message {} could not be read ({})", row, code); }

std::ostream& operator<<(std::ostream& out, const ReadFailure& failure) {
  return out << "ReadFailure { row: " << failure.row << ", code: \"" << failure.code << "\" }";
}

std::optional<std::string_view> read_failure_code(const Error& error) {
  // Only a bad value in the row itself; locking and I/O errors are the database's.
  if (error.has<sqlite::ConversionError>()) return kMalformedRecord;
  if (const DecodeError* decode = error.find<DecodeError>()) return code(*decode);
  return std::nullopt;
}

// ---- Apple time ----

std::int64_t apple_time_ms(std::int64_t date) {
  const std::int64_t since_2001 = date <= kLastSecondsValue ? date * 1000 : date / 1'000'000;
  return since_2001 + kAppleEpochMs;
}

std::string rfc3339(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{ms}};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto fraction = clock.subseconds().count(); fraction != 0) text += fmt::format(".{:03}", fraction);
  return text + "+00:00";
}

// ---- opening ----

const std::string& batch_sql(Filter filter) {
  static const std::string after_row = make_batch_sql("m.ROWID>?1");
  static const std::string row = make_batch_sql("m.ROWID=?1");
  static const std::string chat = make_batch_sql("c.ROWID=?1");
  switch (filter) {
    case Filter::after_row: return after_row;
    case Filter::row: return row;
    case Filter::chat: return chat;
  }
  return after_row;
}

std::filesystem::path database_path() {
  const std::filesystem::path home = config::home();
  if (const char* value = std::getenv("IMESSAGE_CHAT_DB")) return value;
  return home / "Library" / "Messages" / "chat.db";
}

Messages Messages::open() { return open_file(database_path()); }

Messages Messages::open_file(const std::filesystem::path& path) {
  constexpr std::string_view kUnavailable = "Messages unavailable. Check Full Disk Access";
  // An empty name would make SQLite open a private temporary database.
  if (path.empty()) {
    throw Error("No database file named", sqlite::ResultCode{SQLITE_CANTOPEN}).context(std::string(kUnavailable));
  }
  // SQLite may be built to read "file:" names as URIs; a plain path never is one.
  std::filesystem::path file = path;
  if (path.is_relative() && path.native().starts_with("file:")) file = std::filesystem::path(".") / path;
  return tidewick::with_context(kUnavailable, [&] {
    return Messages(sqlite::Database::open(file, SQLITE_OPEN_READONLY, std::chrono::milliseconds(1500)));
  });
}

sqlite::Statement& Messages::cached(std::string_view sql) { return db_.cached(sql); }

// ---- reading ----

std::int64_t Messages::tip() {
  sqlite::Use query(cached(kTipSql));
  if (!query->step()) return 0;
  return query->read_int64(0);
}

std::vector<RowResult> Messages::read_rows(Filter filter, std::int64_t first, std::int64_t limit,
                                           std::optional<std::int64_t> upto) {
  sqlite::Use batch(cached(batch_sql(filter)));
  batch->bind(1, first).bind(2, limit).bind(3, upto);
  std::vector<RowResult> rows;
  rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 500)));
  while (batch->step()) {
    if (auto row = read_row(*batch)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<RowResult> Messages::read_row(const sqlite::Statement& row) {
  const std::int64_t rowid = row.read_int64(0);
  try {
    return decode_row(row, rowid);
  } catch (const Error& error) {
    if (const std::optional<std::string_view> failure = read_failure_code(error)) return ReadFailure{rowid, *failure};
    throw;
  }
}

std::optional<RowResult> Messages::decode_row(const sqlite::Statement& row, std::int64_t rowid) {
  const std::string guid = row.read_text(2);
  if (unicode::is_blank(guid)) return ReadFailure{rowid, kMalformedRecord};
  if (!eligible(guid, false)) return std::nullopt;

  const std::int64_t chat_id = row.read_int64(1);
  const std::int64_t from_me = row.read_int64(3);
  const std::int64_t date = row.read_int64(4);
  const std::int64_t attachments = row.read_int64(9);
  const std::optional<std::string> plain = row.read_optional_text(5);
  const std::optional<std::string> body = row.read_optional_blob(6);
  const std::optional<std::string> service_column = row.read_optional_text(7);
  const std::optional<std::string> counterpart = row.read_optional_text(8);

  if (!counterpart) return std::nullopt;
  std::optional<std::string> normalised = handle(*counterpart);
  if (!normalised) return std::nullopt;
  if (from_me != 0 && from_me != 1) return ReadFailure{rowid, kMalformedRecord};
  if (date <= 0) fail(DecodeError::Timestamp);

  Message message;
  if (std::optional<std::string> reacted = reaction(guid)) {
    message.text = std::move(*reacted);
  } else {
    message.text = text(plain, body);
  }
  message.rowid = rowid;
  message.chat_id = chat_id;
  message.guid = guid;
  message.direction = from_me == 1 ? "outbound" : "inbound";
  message.at_ms = apple_time_ms(date);
  message.at = rfc3339(message.at_ms);
  message.service = service(service_column.value_or(""));
  message.handle = std::move(*normalised);
  message.attachments = attachments;
  return message;
}

std::vector<Message> Messages::query(Filter filter, std::int64_t first, std::int64_t limit) {
  std::vector<Message> result;
  for (RowResult& row : read_rows(filter, first, limit, std::nullopt)) {
    if (const auto* failure = std::get_if<ReadFailure>(&row)) throw Error(failure->message(), *failure);
    result.push_back(std::move(std::get<Message>(row)));
  }
  return result;
}

// ---- reactions ----

std::optional<std::string> Messages::reaction(const std::string& guid) {
  std::int64_t type;
  std::optional<std::string> associated;
  std::optional<std::string> emoji;
  std::optional<std::string> own_text;
  {
    sqlite::Use row(cached(kReactionSql));
    row->bind(1, guid);
    if (!row->step()) return std::nullopt;
    type = row->read_int64(0);
    associated = row->read_optional_text(1);
    emoji = row->read_optional_text(2);
    own_text = row->read_optional_text(3);
  }
  if (type >= 3008 && type <= 3999) return std::string();
  const bool added = type >= 2000 && type <= 2007;
  const bool removed = type >= 3000 && type <= 3007;
  if (!added && !removed) return std::nullopt;
  if (own_text && !unicode::is_blank(*own_text)) return own_text;

  std::string target = associated.value_or("");
  if (const auto slash = target.rfind('/'); slash != std::string::npos) target.erase(0, slash + 1);
  const std::string quote = in_quotes(reaction_target(target, guid));

  if (type <= 2005) return fmt::format("{} {}", added_verb(type), quote);
  if (added) {
    if (!emoji) fail(DecodeError::Reaction);
    return fmt::format("{} on {}", *emoji, quote);
  }
  if (type <= 3005) return fmt::format("Removed {} reaction from {}", removed_kind(type), quote);
  if (!emoji || unicode::is_blank(*emoji)) fail(DecodeError::Reaction);
  return fmt::format("Removed {} reaction from {}", *emoji, quote);
}

// The first 80 characters of the reacted-to message in a chat that also holds
// the reaction, or "that message".
std::string Messages::reaction_target(const std::string& target, const std::string& reaction_guid) {
  sqlite::Use row(cached(kReactionTargetSql));
  row->bind(1, target).bind(2, reaction_guid);
  if (!row->step()) return "that message";
  const std::optional<std::string> original = row->read_optional_text(0);
  if (!original) return "that message";
  return std::string(unicode::prefix(*original, 80));
}

// ---- direct chats ----

bool Messages::eligible(const std::string& guid, bool require_sent) {
  struct Chat {
    std::string guid;
    std::string identifier;
    std::int64_t is_sent;
    std::int64_t error;
    std::int64_t participants;
  };
  std::vector<Chat> chats;
  {
    sqlite::Use rows(cached(kEligibleSql));
    rows->bind(1, guid);
    while (rows->step()) {
      chats.push_back({rows->read_text(0), rows->read_text(1), rows->read_int64(2), rows->read_int64(3),
                       rows->read_int64(4)});
    }
  }
  if (chats.empty()) return false;
  for (const Chat& chat : chats) {
    if (chat.participants != 1) return false;
    if (chat.guid.find(";+;") != std::string::npos) return false;
    if (group_identifier(chat.identifier)) return false;
    if (require_sent && (chat.is_sent != 1 || chat.error != 0)) return false;
  }
  return true;
}

std::vector<Conversation> Messages::conversations() {
  struct Listed {
    Conversation conversation;
    std::optional<std::int64_t> date;  // of the newest readable row
  };
  std::vector<Listed> listed;
  {
    sqlite::Use rows(cached(kConversationsSql));
    while (rows->step()) {
      const std::int64_t chat_id = rows->read_int64(0);
      std::string guid = rows->read_text(1);
      const std::optional<std::string> display_name = rows->read_optional_text(2);
      const std::string participant = rows->read_text(3);

      if (guid.find(";+;") != std::string::npos || group_identifier(participant)) continue;
      std::optional<std::string> normalised = handle(participant);
      if (!normalised) continue;

      // A damaged newest row is passed over as the inbox sync passes it: the
      // conversation shows its newest readable row, or none at all.
      std::optional<Newest> newest = readable<Newest>([&] { return newest_of(*rows, 4); });
      if (!newest) newest = newest_readable(cached(kChatRowsSql), chat_id);
      std::optional<std::int64_t> date;
      if (newest) date = newest->date;
      listed.push_back(
          {make_conversation(chat_id, std::move(guid), std::move(*normalised), display_name, newest), date});
    }
  }
  // Newest first by the rows shown: a passed-over row no longer counts. Chats
  // without a readable row come last, as chats without a date do in SQL.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.date > b.date; });

  // One conversation per person: the newest chat of the handle.
  std::vector<Conversation> result;
  std::set<std::string> seen;
  for (Listed& entry : listed) {
    if (seen.insert(entry.conversation.handle).second) result.push_back(std::move(entry.conversation));
  }
  return result;
}

}  // namespace messages
