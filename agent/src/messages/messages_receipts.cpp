// Receipts read from the Messages database.
#include "agent/src/messages/messages.hpp"

#include <fmt/format.h>

#include <set>

#include "agent/src/messages/sender.hpp"
#include "agent/src/receipts.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"

namespace messages {

using receipts::Receipt;
using receipts::Status;
using tidewick::Error;

namespace {

// Column 1 of each table_info row is the column name.
constexpr const char* kTableInfoSql = "PRAGMA table_info(message)";

// ?1 matches the chat identifier ignoring case and ?2 is the baseline row id. GROUP BY folds a
// message that joins several matching chats into one row. 101 is kSearchLimit plus one.
constexpr const char* kSentPartSql =
    "SELECT m.guid,m.text,m.attributedBody FROM message m JOIN chat_message_join cm ON cm.message_id=m.ROWID "
    "JOIN chat c ON c.ROWID=cm.chat_id WHERE m.is_from_me=1 AND m.ROWID>?2 AND "
    "lower(c.chat_identifier)=lower(?1) GROUP BY m.ROWID ORDER BY m.ROWID LIMIT 101";

// Two rows are enough to tell a message with exactly one attachment from one with several.
constexpr const char* kStagedFileSql =
    "SELECT a.filename FROM message m\n"
    "JOIN message_attachment_join j ON j.message_id=m.ROWID\n"
    "LEFT JOIN attachment a ON a.ROWID=j.attachment_id\n"
    "WHERE m.guid=? LIMIT 2";

constexpr const char* kVerifySql =
    "SELECT m.text,m.attributedBody FROM message m JOIN chat_message_join cm ON cm.message_id=m.ROWID "
    "JOIN chat c ON c.ROWID=cm.chat_id WHERE m.guid=?1 AND m.ROWID>?2 AND m.is_from_me=1 AND "
    "lower(c.chat_identifier)=lower(?3) GROUP BY m.ROWID";

constexpr int kSearchLimit = 100;

// The last component of a path that names a file: trailing separators and
// "." components name none of their own; "..", "." and "/" name none at all.
std::optional<std::string_view> final_component(std::string_view path) {
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == ".") {
      path = {};
    } else if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

bool same_text(const std::string& decoded, const std::string& expected) {
  return unicode::trim(decoded) == unicode::trim(expected);
}

// 1 to 65,535 keeps the number, e.g. 22 gives "messages_error_22"; zero, negative and larger
// values all give the generic code.
std::string failure_code(std::int64_t error) {
  if (error >= 1 && error <= 65'535) return fmt::format("messages_error_{}", error);
  return "messages_send_failed";
}

}  // namespace

std::optional<Receipt> Messages::receipt(const std::string& guid) {
  if (unicode::is_blank(guid)) throw Error("Messages receipt GUID is missing");

  // Older databases lack some receipt columns; they read as NULL then.
  std::set<std::string> columns;
  {
    // The column set is probed on every call, before the receipt query is built.
    sqlite::Use probe(cached(kTableInfoSql));
    while (probe->step()) columns.insert(probe->text(1));
  }
  // A missing column becomes the literal NULL, so the SELECT still has seven columns and the value
  // reads as none.
  const auto column = [&](const char* name) { return columns.contains(name) ? name : "NULL"; };
  const std::string sql = fmt::format(
      "SELECT is_sent,error,service,{},{},{},{} FROM message WHERE guid=? AND is_from_me=1", column("is_delivered"),
      column("date_delivered"), column("date_read"), column("destination_caller_id"));

  struct Row {
    std::int64_t is_sent;
    std::int64_t error;
    std::optional<std::string> service;
    std::optional<std::int64_t> is_delivered;
    std::optional<std::int64_t> date_delivered;
    std::optional<std::int64_t> date_read;
    std::optional<std::string> caller;
  };
  std::vector<Row> rows;
  {
    sqlite::Use query(cached(sql));
    query->bind(1, guid);
    // Every row is collected first so that a duplicated GUID is reported as ambiguous.
    while (query->step()) {
      rows.push_back({query->read_int64(0), query->read_int64(1), query->read_optional_text(2),
                      query->read_optional_int64(3), query->read_optional_int64(4), query->read_optional_int64(5),
                      query->read_optional_text(6)});
    }
  }
  if (rows.empty()) return std::nullopt;
  if (rows.size() > 1) throw Error("Messages receipt GUID is ambiguous");
  const Row& row = rows.front();

  // A blank caller counts as no sender, while a non-blank one must be a valid address.
  const bool has_sender = row.caller && !unicode::is_blank(*row.caller);
  if (has_sender && !sender::valid_address(*row.caller)) throw Error("Messages receipt sender is invalid");
  const bool flag_ok = row.is_sent == 0 || row.is_sent == 1;
  const bool delivered_ok = !row.is_delivered || *row.is_delivered == 0 || *row.is_delivered == 1;
  const bool dates_ok = (!row.date_delivered || *row.date_delivered >= 0) && (!row.date_read || *row.date_read >= 0);
  if (!flag_ok || !delivered_ok || !dates_ok) throw Error("Messages receipt flags are invalid");

  Receipt receipt;
  // The first case that fits wins: error, read, delivered, sent, unknown. Example: is_sent 1,
  // error 0, date_read 0, is_delivered NULL and date_delivered 5 give delivered.
  if (row.error != 0) {
    receipt.status = Status::failed;
    receipt.error = failure_code(row.error);
  } else if (row.is_sent == 1 && row.date_read && *row.date_read > 0) {
    receipt.status = Status::read;
  } else if (row.is_sent == 1 &&
             ((row.is_delivered && *row.is_delivered == 1) || (row.date_delivered && *row.date_delivered > 0))) {
    receipt.status = Status::delivered;
  } else if (row.is_sent == 1) {
    receipt.status = Status::sent;
  } else {
    // Unsent with no error code gives unknown, marked as unconfirmed.
    receipt.status = Status::unknown;
    receipt.error = "delivery_unconfirmed";
  }
  receipt.guid = guid;
  // A NULL service is normalised as the empty string.
  receipt.service = std::string(service(row.service.value_or("")));
  if (has_sender) receipt.observed_sender = row.caller;
  return receipt;
}

std::optional<Receipt> Messages::sent_part_receipt(const std::string& chat_identifier, const std::string& expected_text,
                                                   const std::optional<std::filesystem::path>& staged_file,
                                                   std::int64_t baseline) {
  std::optional<std::string> matched;
  {
    sqlite::Use rows(cached(kSentPartSql));
    rows->bind(1, chat_identifier).bind(2, baseline);
    int count = 0;
    while (rows->step()) {
      // The count covers rows before any filter, so 101 rows above the baseline fail even when
      // none of them would match.
      if (++count > kSearchLimit) throw Error("Messages receipt search exceeded its row limit");
      std::string guid = rows->read_text(0);
      // require_sent is false, so a part not yet marked sent can still be matched.
      if (!eligible(guid, false)) continue;
      if (staged_file && !matches_staged_file(guid, *staged_file)) continue;
      // An empty expected text skips the text check, so a file-only part is matched by the staged
      // file alone.
      if (!expected_text.empty() &&
          !same_text(text(rows->read_optional_text(1), rows->read_optional_blob(2)), expected_text)) {
        continue;
      }
      // A second message that passes every filter makes the search ambiguous.
      if (matched) throw Error("Messages receipt is ambiguous");
      matched = std::move(guid);
    }
  }
  if (!matched) return std::nullopt;
  return receipt(*matched);
}

bool Messages::matches_staged_file(const std::string& guid, const std::filesystem::path& staged_file) {
  std::vector<std::optional<std::string>> names;
  {
    sqlite::Use rows(cached(kStagedFileSql));
    rows->bind(1, guid);
    while (rows->step()) names.push_back(rows->read_optional_text(0));
  }
  // Exactly one attachment row with a non-NULL filename is required; a LEFT JOIN miss also reads
  // as NULL.
  if (names.size() != 1 || !names.front()) return false;
  const auto staged = final_component(staged_file.native());
  const auto stored = final_component(*names.front());
  // Only the final names are compared, so staged "/tmp/x/photo.jpg" matches a stored
  // ".../Attachments/photo.jpg".
  return staged && stored && *staged == *stored;
}

bool Messages::verify_sent_part(const std::string& reported_guid, std::int64_t baseline,
                                const std::string& chat_identifier, const std::string& expected_text,
                                const std::optional<std::filesystem::path>& staged_file) {
  struct Row {
    std::optional<std::string> plain;
    std::optional<std::string> body;
  };
  std::vector<Row> rows;
  {
    sqlite::Use query(cached(kVerifySql));
    query->bind(1, reported_guid).bind(2, baseline).bind(3, chat_identifier);
    while (query->step()) rows.push_back({query->read_optional_text(0), query->read_optional_blob(1)});
  }
  // The reported GUID must name exactly one outgoing message above the baseline in that chat.
  if (rows.size() != 1) return false;
  if (!eligible(reported_guid, false)) return false;
  // With a staged file, the attachment check takes the place of both the text check and the
  // uniqueness search.
  if (staged_file) return matches_staged_file(reported_guid, *staged_file);
  if (!same_text(text(rows.front().plain, rows.front().body), expected_text)) return false;
  // The search is run again so that the reported GUID must also be the only match above the
  // baseline; another match makes sent_part_receipt throw rather than return false.
  const std::optional<Receipt> found = sent_part_receipt(chat_identifier, expected_text, std::nullopt, baseline);
  return found && found->guid == reported_guid;
}

}  // namespace messages
