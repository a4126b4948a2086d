// The read-only reader of the Messages database, and the pure text, handle,
// service and one-time-code functions that every reader of it shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/unicode.hpp"

namespace receipts {
struct Receipt;
}

namespace messages {

// ---- text, handles, services and one-time codes ----

// U+FFFC OBJECT REPLACEMENT CHARACTER: Messages puts it where an attachment sits.
inline constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";

// Why a row could not be decoded. Raised as a tidewick::Error whose message is
// the read-failure code and whose cause is the variant.
enum class DecodeError { Text, Timestamp, Reaction };

// The read-failure code of a decode error, e.g. "unsupported_text_encoding".
std::string_view code(DecodeError error);
std::ostream& operator<<(std::ostream& out, DecodeError error);  // the variant name

// The filters' patterns, compiled on first use and shared for the life of the process.
const unicode::Pattern& AUTH();   // a one-time-code phrase
const unicode::Pattern& CODE();   // a bounded run of four to eight digits
const unicode::Pattern& EMAIL();  // a whole text that is an e-mail address

// The display text of a row from its plain text and its archived body.
// Throws an Error with DecodeError::Text when the body cannot be decoded.
std::string text(const std::optional<std::string>& plain, const std::optional<std::string>& body);

// The normalised form of a phone number or e-mail address, or none.
std::optional<std::string> handle(std::string_view raw);

// The normalised e-mail address when `raw` is one that may be a person's
// handle (not at a gateway domain), else none.
std::optional<std::string> email_handle(std::string_view raw);

// "imessage", "sms", "mms", "rcs" or "unknown".
std::string_view service(std::string_view raw);

// True when the text looks like a one-time log-in or verification code.
bool verification(std::string_view text);

// A chat GUID split at its first ";": the service word (iMessage, SMS, ... in
// any letter case) and the rest, the kind mark ("-" direct, "+" group), ";"
// and the identifier.
struct ChatGuidParts {
  std::string_view service;
  std::string_view rest;
};
// None when the GUID has no ";".
std::optional<ChatGuidParts> split_chat_guid(std::string_view chat_guid);

// ---- records ----

inline constexpr std::string_view kMalformedRecord = "malformed_message_record";
inline constexpr std::string_view kUnsupportedTextEncoding = "unsupported_text_encoding";
inline constexpr std::string_view kInvalidTimestamp = "invalid_message_timestamp";
inline constexpr std::string_view kUnreadableReaction = "unreadable_reaction";

// A message row that could not be read. As an error its text is message().
struct ReadFailure {
  std::int64_t row = 0;
  std::string_view code;  // one of the four codes above

  std::string message() const;  // "Message {row} could not be read ({code})"
  bool operator==(const ReadFailure&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ReadFailure& failure);

// The read-failure code of an error met while reading one row, when the row
// itself is damaged (a value of the wrong kind, text that cannot be decoded);
// none for any other failure, which fails the whole read.
std::optional<std::string_view> read_failure_code(const tidewick::Error& error);

// What `read` gives for one row, or none when the row is damaged; every
// reader that lists rows passes over such a row the same way.
template <typename T, typename Read>
std::optional<T> readable(Read&& read) {
  try {
    return read();
  } catch (const tidewick::Error& error) {
    if (!read_failure_code(error)) throw;
    return std::nullopt;
  }
}

// One decoded message row.
struct Message {
  std::int64_t rowid = 0;
  std::int64_t chat_id = 0;
  std::string guid;
  std::string direction;  // "inbound" or "outbound"
  std::string at;         // RFC 3339, +00:00
  std::int64_t at_ms = 0;
  std::string text;
  std::string service;
  std::string handle;
  std::int64_t attachments = 0;

  bool operator==(const Message&) const = default;
};

using RowResult = std::variant<Message, ReadFailure>;

// One direct conversation.
struct Conversation {
  std::string guid;
  std::string handle;
  std::string service;
  std::string title;
  std::string preview;
  std::int64_t chat_id = 0;
  std::int64_t last_at_ms = 0;
};

// One group chat (a GUID with ";+;").
struct Group {
  std::int64_t chat_id = 0;
  std::string guid;
  std::optional<std::string> name;   // display_name as stored; none only for NULL
  std::vector<std::string> members;  // handle ids as stored, ascending

  bool operator==(const Group&) const = default;
};

// ---- Apple time ----

// Milliseconds since 1970 of a positive Messages `date` (seconds up to
// 10,000,000,000, nanoseconds above, counted from 2001-01-01 UTC).
std::int64_t apple_time_ms(std::int64_t date);

// RFC 3339 with +00:00, milliseconds only when not zero. A time outside the
// years 0000 to 9999 fails with DecodeError::Timestamp.
std::string rfc3339(std::int64_t ms);

// ---- the reader ----

// Which rows a batch reads; each stands for a fixed WHERE fragment.
enum class Filter {
  after_row,  // "m.ROWID>?1": rows above a row id
  row,        // "m.ROWID=?1": one message row
  chat,       // "c.ROWID=?1": the rows of one chat
};

// The reader's batch statement for `filter`.
const std::string& batch_sql(Filter filter);

// Statement text fixed at compile time, so nothing built from data can reach
// the statement cache through the reader's public door.
class FixedSql {
 public:
  template <std::size_t N>
  consteval FixedSql(const char (&text)[N]) : text_(text, N - 1) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// IMESSAGE_CHAT_DB when set, else Library/Messages/chat.db in the home
// directory (which must exist in either case).
std::filesystem::path database_path();

// One read-only connection to the Messages database with its statement cache.
// Owned by the command that opened it and used from one thread.
class Messages {
 public:
  // Opens database_path().
  static Messages open();
  // Opens `path` read-only (no create, no URI), busy timeout 1500 ms.
  static Messages open_file(const std::filesystem::path& path);

  // The highest message row id, 0 for an empty table.
  std::int64_t tip();

  // One batch of rows in row order; rows that cannot be read become
  // ReadFailure entries, rows outside direct chats are left out.
  std::vector<RowResult> read_rows(Filter filter, std::int64_t first, std::int64_t limit,
                                   std::optional<std::int64_t> upto);
  // read_rows without `upto`; the first ReadFailure fails the whole call.
  std::vector<Message> query(Filter filter, std::int64_t first, std::int64_t limit);

  // The reaction text of a row, none when the row is not a reaction.
  std::optional<std::string> reaction(const std::string& guid);
  // True when every chat holding the message is a direct chat with one participant.
  bool eligible(const std::string& guid, bool require_sent);
  // The direct conversations, one per handle, newest first; each shows its
  // newest row that can be read.
  std::vector<Conversation> conversations();

  // Receipts of sent messages.
  std::optional<receipts::Receipt> receipt(const std::string& guid);
  std::optional<receipts::Receipt> sent_part_receipt(const std::string& chat_identifier,
                                                     const std::string& expected_text,
                                                     const std::optional<std::filesystem::path>& staged_file,
                                                     std::int64_t baseline);
  bool matches_staged_file(const std::string& guid, const std::filesystem::path& staged_file);
  bool verify_sent_part(const std::string& reported_guid, std::int64_t baseline, const std::string& chat_identifier,
                        const std::string& expected_text, const std::optional<std::filesystem::path>& staged_file);

  // ---- group chats (messages_groups.cpp) ----
  // Every group chat in chat row order; one unreadable row fails the whole list.
  std::vector<Group> groups();
  // The chat row id of the one group chat with this GUID.
  std::int64_t group_id(const std::string& guid);
  // {"messages": [...]}: the 50 newest messages of a group chat, oldest first;
  // rows among them that cannot be read are left out.
  tidewick::Json group_history(const std::string& guid);
  // Our outgoing message in the chat above `after_row` whose trimmed text is
  // the trimmed `text`; none when there is no such message.
  std::optional<std::string> find_group_text_guid(std::int64_t chat_id, const std::string& text,
                                                  std::int64_t after_row);

  // The address Messages sent the newest successful outgoing message of a direct chat from.
  std::optional<std::string> last_outgoing_sender(const std::string& chat_guid);

  // Reply routes (messages_routes.cpp).
  // The direct chats that can answer a normalised handle, in ascending GUID order.
  std::vector<std::string> route_candidates(std::string_view handle);
  // Fails unless `chat_guid` is one of the handle's route candidates.
  void validate_route(std::string_view handle, std::string_view chat_guid);
  // The chat's identifier as stored, when no other chat shares it ignoring case.
  std::string open_chat_identifier(std::string_view chat_guid);
  // The service of the chat's newest sent, error-free outgoing message that is not a reaction.
  std::optional<std::string> reply_service(std::string_view chat_guid);

  // ---- RCS probes (messages_rcs.cpp) ----
  // Re-reads the 500 newest RCS rows through the reader and counts what it
  // decoded: direct messages by direction, attachments, outgoing receipts.
  tidewick::Json rcs_sample();
  // Proves that an outgoing RCS message, a later reply and, when given, an
  // outgoing RCS attachment in between form one exchange of one direct chat.
  tidewick::Json verify_rcs_exchange(const std::string& outgoing, const std::string& reply,
                                     const std::optional<std::string>& attachment);

  // A fixed statement prepared once per connection. Use it under sqlite::Use.
  sqlite::Statement& statement(FixedSql sql) { return cached(sql.text()); }

 private:
  explicit Messages(sqlite::Database db) : db_(std::move(db)) {}
  sqlite::Statement& cached(std::string_view sql);
  std::string reaction_target(const std::string& target, const std::string& reaction_guid);

  // One message of an RCS exchange: its chat, raw date and attachment count.
  struct ExchangeMessage {
    std::int64_t chat_id = 0;
    std::int64_t date = 0;
    std::int64_t attachments = 0;
  };
  ExchangeMessage check_exchange_message(const std::string& guid, bool from_me);

  sqlite::Database db_;
};

}  // namespace messages
