#include "agent/src/messages/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <set>
#include <unordered_map>
#include <utility>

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
  static constexpr std::string_view kinds[] = {"heart", "thumbs up", "thumbs down",
                                               "laugh", "emphasis",  "question mark"};
  return kinds[type - 3000];
}

std::string_view added_verb(std::int64_t type) {
  static constexpr std::string_view verbs[] = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized", "Questioned"};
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

// ---- the parts of a row's decoding that the batch and the single look-ups share ----

// A chat as the direct-chat test reads it.
struct ChatColumns {
  std::string guid;
  std::string identifier;
  std::int64_t participants = 0;
};

// A direct chat: one participant, no group marker in the GUID, no "chat{digits}" identifier.
bool direct_chat(const ChatColumns& chat) {
  return chat.participants == 1 && chat.guid.find(";+;") == std::string::npos && !group_identifier(chat.identifier);
}

// The columns that make a message row a reaction.
struct ReactionColumns {
  std::int64_t type = 0;
  std::optional<std::string> associated;
  std::optional<std::string> emoji;
  std::optional<std::string> own_text;
};

// Type, associated GUID and emoji from `first` on; the own text is the row's plain text.
ReactionColumns read_reaction(const sqlite::Statement& row, int first) {
  return {row.read_int64(first), row.read_optional_text(first + 1), row.read_optional_text(first + 2), {}};
}

bool added_reaction(std::int64_t type) { return type >= 2000 && type <= 2007; }
bool removed_reaction(std::int64_t type) { return type >= 3000 && type <= 3007; }

// The GUID of the message a reaction quotes; none when the row's text does not
// depend on one (an ordinary row, a kind passed over, a text of its own).
std::optional<std::string> quoted_guid(const ReactionColumns& row) {
  if (!added_reaction(row.type) && !removed_reaction(row.type)) return std::nullopt;
  if (row.own_text && !unicode::is_blank(*row.own_text)) return std::nullopt;
  std::string target = row.associated.value_or("");
  if (const auto slash = target.rfind('/'); slash != std::string::npos) target.erase(0, slash + 1);
  return target;
}

// What a reaction shows of its target: the first 80 characters of the plain
// text, or "that message" when the target was not found or has no text.
std::string quoted_text(const std::optional<std::string>& original) {
  if (!original) return "that message";
  return std::string(unicode::prefix(*original, 80));
}

// The reaction text of a row, none for an ordinary row; `quote` is the
// quoted_text of its target.
std::optional<std::string> reaction_text(const ReactionColumns& row, std::string_view quote) {
  const std::int64_t type = row.type;
  if (type >= 3008 && type <= 3999) return std::string();
  if (!added_reaction(type) && !removed_reaction(type)) return std::nullopt;
  if (row.own_text && !unicode::is_blank(*row.own_text)) return row.own_text;
  const std::string quoted = in_quotes(quote);
  if (type <= 2005) return fmt::format("{} {}", added_verb(type), quoted);
  if (added_reaction(type)) {
    if (!row.emoji) fail(DecodeError::Reaction);
    return fmt::format("{} on {}", *row.emoji, quoted);
  }
  if (type <= 3005) return fmt::format("Removed {} reaction from {}", removed_kind(type), quoted);
  if (!row.emoji || unicode::is_blank(*row.emoji)) fail(DecodeError::Reaction);
  return fmt::format("Removed {} reaction from {}", *row.emoji, quoted);
}

// ---- the batch's look-ups ----
//
// A batch looks its rows up by row id, a whole batch per statement: GUIDs are
// unique in `message`, so a row's own GUID and its row id name the same row.

// Rows decoded together, and the most one look-up statement takes: a whole inbox batch.
constexpr std::size_t kLookupRows = 512;

// Look-up statements take their keys in lists of 1, 2, 4, ... kLookupRows
// entries, so a handful of prepared statements serve every batch and few
// entries are left unused (NULL, which matches nothing).
constexpr std::size_t kListSizes = 10;
static_assert(std::size_t{1} << (kListSizes - 1) == kLookupRows);

std::size_t list_size(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(count, 1)); }

// The statement text for each list size, made once by `make`.
template <class Make>
std::array<std::string, kListSizes> texts_by_size(Make make) {
  std::array<std::string, kListSizes> texts;
  for (std::size_t i = 0; i < kListSizes; ++i) texts[i] = make(std::size_t{1} << i);
  return texts;
}

const std::string& by_size(const std::array<std::string, kListSizes>& texts, std::size_t size) {
  return texts[static_cast<std::size_t>(std::countr_zero(size))];
}

// "?{first},?{first+1},...": `count` numbered parameters.
std::string parameters(std::size_t count, std::size_t first = 1) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += fmt::format("{}?{}", i == 0 ? "" : ",", first + i);
  return list;
}

// The links statement's columns: every chat link of a message, with the
// message's columns of the direct-chat test and its reaction columns.
constexpr std::string_view kLinkColumns =
    "SELECT m.ROWID,cm.chat_id,m.is_sent,m.error,m.associated_message_type,m.associated_message_guid,"
    "m.associated_message_emoji\n";

// The links of a list of row ids.
const std::string& links_in_list_sql(std::size_t size) {
  static const auto texts = texts_by_size([](std::size_t n) {
    return fmt::format("{}FROM message m JOIN chat_message_join cm ON cm.message_id=m.ROWID WHERE m.ROWID IN ({})",
                       kLinkColumns, parameters(n));
  });
  return by_size(texts, size);
}

// The links of the row ids ?1 to ?2, in one pass along the join table's message index.
const std::string& links_in_range_sql() {
  static const std::string text = fmt::format(
      "{}FROM chat_message_join cm CROSS JOIN message m ON m.ROWID=cm.message_id WHERE cm.message_id BETWEEN ?1 AND ?2",
      kLinkColumns);
  return text;
}

// The direct-chat test's chat columns for a list of chat row ids.
const std::string& chats_sql(std::size_t size) {
  static const auto texts = texts_by_size([](std::size_t n) {
    return fmt::format(
        "SELECT c.ROWID,c.guid,c.chat_identifier,(SELECT COUNT(*) FROM chat_handle_join ch WHERE ch.chat_id=c.ROWID)\n"
        "FROM chat c WHERE c.ROWID IN ({})",
        parameters(n));
  });
  return by_size(texts, size);
}

// The plain texts of a list of reaction targets, each given as the reaction's
// row id and the target's GUID, found in a chat that also holds the reaction.
const std::string& targets_sql(std::size_t size) {
  static const auto texts = texts_by_size([](std::size_t n) {
    std::string pairs;
    for (std::size_t i = 0; i < n; ++i) pairs += fmt::format("{}({})", i == 0 ? "" : ",", parameters(2, 2 * i + 1));
    return fmt::format(
        "WITH wanted(reaction,target) AS (VALUES {})\n"
        "SELECT wanted.reaction,original.text FROM wanted\n"
        "JOIN message original ON original.guid=wanted.target\n"
        "JOIN chat_message_join a ON a.message_id=original.ROWID\n"
        "JOIN chat_message_join b ON b.chat_id=a.chat_id AND b.message_id=wanted.reaction",
        pairs);
  });
  return by_size(texts, size);
}

// Runs `read`; none when it failed on a value that cannot be converted.
template <class Read>
auto convertible(Read&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const Error& error) {
    if (error.has<sqlite::ConversionError>()) return std::nullopt;
    throw;
  }
}

// One row of a batch on its way to its result: the batch statement's
// columns, then what each look-up adds. A value that cannot be converted is
// only noted at first: whether it matters depends on the look-ups.
struct BatchRow {
  std::int64_t rowid = 0;
  std::optional<std::string> guid;  // none: not readable as text
  bool malformed = false;           // a column besides the GUID could not be read
  std::int64_t chat_id = 0;
  std::int64_t from_me = 0;
  std::int64_t date = 0;
  std::int64_t attachments = 0;
  std::optional<std::string> plain;
  std::optional<std::string> body;  // read only behind a blank plain text
  std::optional<std::string> service;
  std::optional<std::string> counterpart;

  bool open = true;                 // not decided yet
  std::optional<RowResult> result;  // once decided; none: left out
  std::string handle;
  std::string_view service_word;
  std::optional<ReactionColumns> reaction;
  std::string quote = quoted_text(std::nullopt);

  void fail(std::string_view code) {
    result = ReadFailure{rowid, code};
    open = false;
  }
  void leave_out() { open = false; }
};

void read_batch_row(const sqlite::Statement& row, BatchRow& read) {
  read.rowid = row.read_int64(0);
  read.guid = convertible([&] { return row.read_text(2); });
  read.malformed = !convertible([&] {
    read.chat_id = row.read_int64(1);
    read.from_me = row.read_int64(3);
    read.date = row.read_int64(4);
    read.attachments = row.read_int64(9);
    read.plain = row.read_optional_text(5);
    // The body counts only behind a blank plain text; its storage class counts always.
    if (!read.plain || unicode::is_blank(*read.plain)) {
      read.body = row.read_optional_blob(6);
    } else if (!row.is_null(6) && row.type(6) != SQLITE_BLOB) {
      row.read_optional_blob(6);  // throws the conversion error
    }
    read.service = row.read_optional_text(7);
    read.counterpart = row.read_optional_text(8);
    return true;
  });
}

// One row of the links statement: a chat link of a message; the message's
// own columns are kept on its first link only.
struct Link {
  std::int64_t message = 0;
  std::optional<std::int64_t> chat;         // none: a value that names no chat
  bool sent_readable = true;                // is_sent and error
  std::optional<ReactionColumns> reaction;  // none: unreadable
};

// Runs a look-up over the keys `ids`, kLookupRows at a time, calling `each` for every row found.
template <class Sql, class Each>
void for_each_found(sqlite::Database& db, Sql sql, const std::vector<std::int64_t>& ids, Each each) {
  for (std::size_t at = 0; at < ids.size(); at += kLookupRows) {
    const std::size_t end = std::min(ids.size(), at + kLookupRows);
    sqlite::Use found(db.cached(sql(list_size(end - at))));
    for (std::size_t i = at; i < end; ++i) found->bind(static_cast<int>(i - at + 1), ids[i]);
    while (found->step()) each(*found);
  }
}

// The links of the open rows, ordered by message row id.
std::vector<Link> find_links(sqlite::Database& db, const std::vector<BatchRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const BatchRow& row : rows) {
    if (row.open) ids.push_back(row.rowid);
  }
  std::vector<Link> links;
  links.reserve(ids.size());
  const auto add = [&](const sqlite::Statement& found) {
    Link& link = links.emplace_back();
    link.message = found.int64(0);
    // Only an integer can name a chat: any other value joins no chat row.
    if (found.type(1) == SQLITE_INTEGER) link.chat = found.int64(1);
    if (links.size() > 1 && links[links.size() - 2].message == link.message) return;
    link.sent_readable = convertible([&] {
                           found.read_int64(2);
                           found.read_int64(3);
                           return true;
                         }).has_value();
    link.reaction = convertible([&] { return read_reaction(found, 4); });
  };
  // Batch rows come in row id order. Rows that (nearly) follow one another,
  // as the inbox reads them, are found in one range; others (one chat's rows
  // across the table) by their ids.
  if (!ids.empty() && static_cast<std::uint64_t>(ids.back() - ids.front()) < 2 * ids.size()) {
    sqlite::Use found(db.cached(links_in_range_sql()));
    found->bind(1, ids.front()).bind(2, ids.back());
    while (found->step()) add(*found);
  } else {
    for_each_found(db, links_in_list_sql, ids, add);
  }
  // Both statements list a message's links together, nearly always in row id
  // order already; a stable sort keeps them together (and the first first).
  const auto by_message = [](const Link& x, const Link& y) { return x.message < y.message; };
  if (!std::is_sorted(links.begin(), links.end(), by_message)) std::stable_sort(links.begin(), links.end(), by_message);
  return links;
}

// The chats the links name, each once; none: a column could not be read.
std::unordered_map<std::int64_t, std::optional<ChatColumns>> find_chats(sqlite::Database& db,
                                                                        const std::vector<Link>& links) {
  std::vector<std::int64_t> ids;
  for (const Link& link : links) {
    if (link.chat) ids.push_back(*link.chat);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unordered_map<std::int64_t, std::optional<ChatColumns>> chats;
  for_each_found(db, chats_sql, ids, [&](const sqlite::Statement& found) {
    chats.emplace(found.int64(0), convertible([&] {
                    return ChatColumns{found.read_text(1), found.read_text(2), found.read_int64(3)};
                  }));
  });
  return chats;
}

// Rows outside direct chats are left out; a value the test cannot read makes
// the row malformed. Each open row gets its message's first link.
void check_chats(const std::vector<Link>& links,
                 const std::unordered_map<std::int64_t, std::optional<ChatColumns>>& chats, std::vector<BatchRow>& rows,
                 std::vector<const Link*>& first_links) {
  auto link = links.begin();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BatchRow& row = rows[i];
    if (!row.open) continue;
    while (link != links.end() && link->message < row.rowid) ++link;
    if (link == links.end() || link->message != row.rowid) {
      row.leave_out();
      continue;
    }
    first_links[i] = &*link;
    bool in_chat = false;
    bool readable = link->sent_readable;
    bool direct = true;
    for (; link != links.end() && link->message == row.rowid; ++link) {
      const auto chat = link->chat ? chats.find(*link->chat) : chats.end();
      if (chat == chats.end()) continue;  // a link to no chat counts for nothing
      in_chat = true;
      if (!chat->second) {
        readable = false;
      } else if (!direct_chat(*chat->second)) {
        direct = false;
      }
    }
    if (!in_chat) {
      row.leave_out();
    } else if (!readable) {
      row.fail(kMalformedRecord);
    } else if (!direct) {
      row.leave_out();
    }
  }
}

void check_columns(std::vector<BatchRow>& rows) {
  // A batch holds few counterparts and services, each many times.
  std::unordered_map<std::string, std::optional<std::string>> handles;
  std::unordered_map<std::string, std::string_view> services;
  for (BatchRow& row : rows) {
    if (!row.open) continue;
    if (row.malformed) {
      row.fail(kMalformedRecord);
      continue;
    }
    std::optional<std::string> normalised;
    if (row.counterpart) {
      auto found = handles.find(*row.counterpart);
      if (found == handles.end()) found = handles.emplace(*row.counterpart, handle(*row.counterpart)).first;
      normalised = found->second;
    }
    if (!normalised) {
      row.leave_out();
      continue;
    }
    row.handle = std::move(*normalised);
    const std::string raw_service = row.service.value_or("");
    auto word = services.find(raw_service);
    if (word == services.end()) word = services.emplace(raw_service, service(raw_service)).first;
    row.service_word = word->second;
    if (row.from_me != 0 && row.from_me != 1) {
      row.fail(kMalformedRecord);
    } else if (row.date <= 0) {
      row.fail(kInvalidTimestamp);
    }
  }
}

// The reaction columns of each row; its own text is the plain text the batch
// statement read.
void check_reactions(const std::vector<const Link*>& first_links, std::vector<BatchRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BatchRow& row = rows[i];
    if (!row.open) continue;
    if (!first_links[i]->reaction) {
      row.fail(kMalformedRecord);
      continue;
    }
    row.reaction = first_links[i]->reaction;
    row.reaction->own_text = row.plain;
  }
}

// The quote of every reaction that names its target; a target text that
// cannot be read makes the row malformed.
void find_targets(sqlite::Database& db, std::vector<BatchRow>& rows) {
  std::vector<std::pair<BatchRow*, std::string>> wanted;
  for (BatchRow& row : rows) {
    if (!row.open || !row.reaction) continue;
    if (auto target = quoted_guid(*row.reaction)) wanted.emplace_back(&row, std::move(*target));
  }
  // The first row found for a reaction holds its target's text; none: unreadable.
  std::unordered_map<std::int64_t, std::optional<std::optional<std::string>>> originals;
  for (std::size_t at = 0; at < wanted.size(); at += kLookupRows) {
    const std::size_t end = std::min(wanted.size(), at + kLookupRows);
    sqlite::Use found(db.cached(targets_sql(list_size(end - at))));
    for (std::size_t i = at; i < end; ++i) {
      const int first = static_cast<int>(2 * (i - at)) + 1;
      found->bind(first, wanted[i].first->rowid).bind(first + 1, wanted[i].second);
    }
    while (found->step()) {
      const std::int64_t reaction = found->int64(0);
      if (!originals.contains(reaction)) {
        originals.emplace(reaction, convertible([&] { return found->read_optional_text(1); }));
      }
    }
  }
  for (auto& [row, target] : wanted) {
    const auto found = originals.find(row->rowid);
    if (found == originals.end()) continue;
    if (!found->second) {
      row->fail(kMalformedRecord);
    } else {
      row->quote = quoted_text(*found->second);
    }
  }
}

Message build(BatchRow& row) {
  Message message;
  std::optional<std::string> reacted = row.reaction ? reaction_text(*row.reaction, row.quote) : std::nullopt;
  message.text = reacted ? std::move(*reacted) : text(row.plain, row.body);
  message.rowid = row.rowid;
  message.chat_id = row.chat_id;
  message.guid = std::move(*row.guid);
  message.direction = row.from_me == 1 ? "outbound" : "inbound";
  message.at_ms = apple_time_ms(row.date);
  message.at = rfc3339(message.at_ms);
  message.service = row.service_word;
  message.handle = std::move(row.handle);
  message.attachments = row.attachments;
  return message;
}

// Decodes rows in the order the checks of one row run (GUID, direct chats,
// columns, counterpart, direction, date, reaction, text), each look-up once
// for every row still undecided at that point.
void decode_rows(sqlite::Database& db, std::vector<BatchRow>& rows, std::vector<RowResult>& results) {
  for (BatchRow& row : rows) {
    if (!row.guid || unicode::is_blank(*row.guid)) row.fail(kMalformedRecord);
  }
  const std::vector<Link> links = find_links(db, rows);
  std::vector<const Link*> first_links(rows.size(), nullptr);
  check_chats(links, find_chats(db, links), rows, first_links);
  check_columns(rows);
  check_reactions(first_links, rows);
  find_targets(db, rows);
  for (BatchRow& row : rows) {
    if (row.open) {
      try {
        row.result = build(row);
      } catch (const Error& error) {
        const std::optional<std::string_view> failure = read_failure_code(error);
        if (!failure) throw;
        row.fail(*failure);
      }
    }
    if (row.result) results.push_back(std::move(*row.result));
  }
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

namespace {

// Writes `value` (0 to 10^width - 1) as `width` decimal digits ending before `end`.
char* put_digits(char* end, std::int64_t value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
  return end;
}

}  // namespace

// Written digit by digit rather than through a format: every message of a batch passes here.
std::string rfc3339(std::int64_t ms) {
  // RFC 3339 has four-digit years; no Messages date comes near either end.
  constexpr std::int64_t kFirst = -62'167'219'200'000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z
  if (ms < kFirst || ms > kLast) fail(DecodeError::Timestamp);
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{ms}};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const std::int64_t in_day = (time - day).count();
  char text[] = "0000-00-00T00:00:00.000+00:00";
  put_digits(text + 4, static_cast<int>(date.year()), 4);
  put_digits(text + 7, static_cast<unsigned>(date.month()), 2);
  put_digits(text + 10, static_cast<unsigned>(date.day()), 2);
  put_digits(text + 13, in_day / 3'600'000, 2);
  put_digits(text + 16, in_day / 60'000 % 60, 2);
  put_digits(text + 19, in_day / 1'000 % 60, 2);
  const std::int64_t fraction = in_day % 1'000;
  if (fraction == 0) return std::string(text, 19) + "+00:00";
  put_digits(text + 23, fraction, 3);
  return std::string(text, sizeof text - 1);
}

// ---- opening ----

const std::string& batch_sql(Filter filter) {
  static const std::string after_row = make_batch_sql("m.ROWID>?1");
  static const std::string row = make_batch_sql("m.ROWID=?1");
  static const std::string chat = make_batch_sql("c.ROWID=?1");
  switch (filter) {
    case Filter::after_row:
      return after_row;
    case Filter::row:
      return row;
    case Filter::chat:
      return chat;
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
  // One read transaction, so the look-ups see the rows as the batch statement saw them.
  sqlite::Transaction snapshot(db_, "BEGIN DEFERRED");
  std::vector<RowResult> results;
  results.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 500)));
  std::vector<BatchRow> rows;
  rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, kLookupRows)));
  {
    sqlite::Use batch(cached(batch_sql(filter)));
    batch->bind(1, first).bind(2, limit).bind(3, upto);
    while (batch->step()) {
      read_batch_row(*batch, rows.emplace_back());
      if (rows.size() == kLookupRows) {
        decode_rows(db_, rows, results);
        rows.clear();
      }
    }
  }
  decode_rows(db_, rows, results);
  snapshot.commit();
  return results;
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
  ReactionColumns row;
  {
    sqlite::Use found(cached(kReactionSql));
    found->bind(1, guid);
    if (!found->step()) return std::nullopt;
    row = read_reaction(*found, 0);
    row.own_text = found->read_optional_text(3);
  }
  const std::optional<std::string> target = quoted_guid(row);
  return reaction_text(row, target ? reaction_target(*target, guid) : quoted_text(std::nullopt));
}

// The quote of the reacted-to message, looked up in a chat that also holds the reaction.
std::string Messages::reaction_target(const std::string& target, const std::string& reaction_guid) {
  sqlite::Use row(cached(kReactionTargetSql));
  row->bind(1, target).bind(2, reaction_guid);
  if (!row->step()) return quoted_text(std::nullopt);
  return quoted_text(row->read_optional_text(0));
}

// ---- direct chats ----

bool Messages::eligible(const std::string& guid, bool require_sent) {
  struct Row {
    ChatColumns chat;
    std::int64_t is_sent;
    std::int64_t error;
  };
  std::vector<Row> rows;
  {
    sqlite::Use found(cached(kEligibleSql));
    found->bind(1, guid);
    while (found->step()) {
      rows.push_back({{found->read_text(0), found->read_text(1), found->read_int64(4)},
                      found->read_int64(2),
                      found->read_int64(3)});
    }
  }
  if (rows.empty()) return false;
  return std::all_of(rows.begin(), rows.end(), [&](const Row& row) {
    return direct_chat(row.chat) && (!require_sent || (row.is_sent == 1 && row.error == 0));
  });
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
