/*
 * Checks how agent replies are decoded into review records through
 * ReviewCommandRunner::decodeReply, covering list replies and their rows, contact lookups, contact
 * creation and connect replies. List rows are built from a member table, so each case replaces or
 * drops a single member against an otherwise valid row. The cases pin which members are required,
 * which may be null or absent, which JSON kinds each accepts, and that snake_case and camelCase
 * spellings fill the same field. Every rejection is expected to come from the decoder, with no
 * command attached to the failure.
 */
#include "app/model/review/review_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/model/agent/review_command_runner.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

template <class T>
ReviewOutcome<T> decode(const std::string& reply) {
  // Calls the runner's static decoder directly, so parsing is tested without launching any
  // process.
  return ReviewCommandRunner::decodeReply<T>(QByteArray::fromStdString(reply));
}

// The members of a list row as the agent writes them, in order.
const std::vector<std::pair<std::string, std::string>> kRowMembers = {
    {"id", R"("iMessage;-;+15550001111")"},
    {"chatId", "7"},
    {"handle", R"("+15550001111")"},
    {"service", R"("iMessage")"},
    {"title", R"("+1 (555) 000-1111")"},
    {"preview", R"("See you")"},
    {"lastMessageAt", "1765700000000"},
    {"pendingCount", "2"},
    {"ignored", "false"},
    {"linkedContactId", R"("c-9")"},
};

// The row with `key`'s value replaced by `value`, or left out when `value` is empty.
std::string rowWith(const std::string& key = {}, const std::string& value = {}) {
  // Builds a row in the table's order. For example, rowWith("chatId", "7.5") gives the usual row
  // with "chatId":7.5, while rowWith("id", "") drops id entirely. Because empty means omitted, a
  // member cannot be written as an empty value this way; null must be passed as the text "null".
  std::string row;
  for (const auto& [name, original] : kRowMembers) {
    const std::string& written = name == key ? value : original;
    if (written.empty()) continue;
    // The first member written opens the brace, and each later one is preceded by a comma.
    row += (row.empty() ? "{" : ",") + ("\"" + name + "\":") + written;
  }
  return row + "}";
}

const std::string kRow = rowWith();

std::string list(const std::string& row) {
  // The top-level pending_count of 1 differs from the row's pendingCount of 2, so the first test
  // can tell the two fields apart.
  return R"({"conversations":[)" + row + R"(],"history_enabled":true,"ok":true,"pending_count":1})";
}

TEST(ReviewRecords, AListRowDecodesEveryField) {
  const auto outcome = decode<ReviewListResponse>(list(kRow));
  ASSERT_TRUE(outcome.ok()) << outcome.failure().description().toStdString();
  const ReviewListResponse& answer = outcome.value();
  EXPECT_TRUE(answer.historyEnabled);
  EXPECT_EQ(answer.pendingCount, 1);
  ASSERT_EQ(answer.conversations.size(), 1u);
  const ReviewConversation& row = answer.conversations[0];
  EXPECT_EQ(row.id, QStringLiteral("iMessage;-;+15550001111"));
  EXPECT_EQ(row.chatId, 7);
  EXPECT_EQ(row.handle, QStringLiteral("+15550001111"));
  EXPECT_EQ(row.service, QStringLiteral("iMessage"));
  EXPECT_EQ(row.title, QStringLiteral("+1 (555) 000-1111"));
  EXPECT_EQ(row.preview, QStringLiteral("See you"));
  // lastMessageAt holds a double, so the millisecond value is compared as 1765700000000.0.
  EXPECT_EQ(row.lastMessageAt, 1765700000000.0);
  EXPECT_EQ(row.pendingCount, 2);
  EXPECT_FALSE(row.ignored);
  EXPECT_EQ(row.linkedContactId, QStringLiteral("c-9"));
}

TEST(ReviewRecords, ListRowsFailWholeOnAMissingOrWrongKindOfValue) {
  struct Case {
    std::string key;
    std::string value;  // empty: the member is left out
    bool decodes;
  };
  // Only linkedContactId may be absent or null, while preview may be neither. lastMessageAt takes
  // a fractional number but not text. chatId must be an integral number, so both 7.5 and "7" fail.
  const Case cases[] = {
      {"linkedContactId", "", true},
      {"linkedContactId", "null", true},
      {"lastMessageAt", "1765700000000.5", true},
      {"lastMessageAt", "\"1765700000000\"", false},
      {"preview", "", false},
      {"preview", "null", false},
      {"id", "", false},
      {"chatId", "7.5", false},
      {"chatId", "\"7\"", false},
      {"pendingCount", "", false},
      {"ignored", "0", false},
      {"linkedContactId", "9", false},
      {"handle", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    const auto outcome = decode<ReviewListResponse>(list(rowWith(c.key, c.value)));
    EXPECT_EQ(outcome.ok(), c.decodes);
    if (!outcome.ok()) {
      // An empty command marks a decoding failure. The description must also name the key that
      // broke the row.
      EXPECT_FALSE(outcome.failure().command);  // the decoder's error, not the runner's
      EXPECT_TRUE(outcome.failure().description().contains(QString::fromStdString(c.key)))
          << outcome.failure().description().toStdString();
    }
  }
  // An absent linkedContactId decodes to nullopt, the same result the null case gives.
  const auto absent = decode<ReviewListResponse>(list(rowWith("linkedContactId", "")));
  EXPECT_EQ(absent.value().conversations[0].linkedContactId, std::nullopt);
}

TEST(ReviewRecords, BothSpellingsOfAKeyFillTheSameField) {
  // The row uses snake_case throughout, while the wrapper below uses camelCase, the opposite of
  // list(). Both are accepted.
  const std::string row =
      R"({"id":"a","chat_id":3,"handle":"h","service":"SMS","title":"t","preview":"p","last_message_at":5,)"
      R"("pending_count":0,"ignored":true,"linked_contact_id":null})";
  const auto outcome =
      decode<ReviewListResponse>(R"({"conversations":[)" + row + R"(],"historyEnabled":false,"pendingCount":4})");
  ASSERT_TRUE(outcome.ok()) << outcome.failure().description().toStdString();
  EXPECT_FALSE(outcome.value().historyEnabled);
  EXPECT_EQ(outcome.value().pendingCount, 4);
  EXPECT_EQ(outcome.value().conversations[0].chatId, 3);
  EXPECT_EQ(outcome.value().conversations[0].lastMessageAt, 5.0);
  EXPECT_TRUE(outcome.value().conversations[0].ignored);
}

TEST(ReviewRecords, ListRepliesNeedEveryTopLevelKey) {
  // Each reply either lacks one top-level key, gives a key the wrong JSON kind, is not an object,
  // or is blank. Each must fail with a non-empty decodeError.
  const char* replies[] = {
      R"({"history_enabled":true,"pending_count":0})",
      R"({"conversations":[],"pending_count":0})",
      R"({"conversations":[],"history_enabled":true})",
      R"({"conversations":{},"history_enabled":true,"pending_count":0})",
      R"({"conversations":[],"history_enabled":"true","pending_count":0})",
      R"([])",
      "\n",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    const auto outcome = decode<ReviewListResponse>(reply);
    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.failure().command);
    EXPECT_FALSE(outcome.failure().decodeError.isEmpty());
  }
}

TEST(ReviewRecords, Lookups) {
  struct Case {
    std::string reply;
    bool decodes;
    std::size_t contacts;
    std::optional<QString> approved;
  };
  // contacts is required, and approved_contact_id is optional in either spelling but must be text.
  // Each contact needs an id and a name as text. Unknown members such as score are ignored, and
  // tags must be an array of strings.
  const Case cases[] = {
      {R"({"contacts":[],"ok":true})", true, 0, std::nullopt},
      {R"({"approved_contact_id":"c-1"})", false, 0, std::nullopt},
      {R"({"contacts":[{"id":"c-1","name":"Ann","email":null,"phone":"+1555","tags":["vip"],"score":3}],)"
       R"("approved_contact_id":"c-1"})",
       true, 1, QStringLiteral("c-1")},
      {R"({"contacts":[{"id":"c-1","name":"Ann"}],"approvedContactId":"c-2"})", true, 1, QStringLiteral("c-2")},
      {R"({"contacts":[{"id":"c-1"}]})", false, 0, std::nullopt},
      {R"({"contacts":[{"id":"c-1","name":"Ann","tags":"vip"}]})", false, 0, std::nullopt},
      {R"({"contacts":[{"id":"c-1","name":"Ann","tags":[1]}]})", false, 0, std::nullopt},
      {R"({"contacts":[{"id":1,"name":"Ann"}]})", false, 0, std::nullopt},
      {R"({"contacts":[],"approved_contact_id":5})", false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto outcome = decode<ReviewLookupResponse>(c.reply);
    ASSERT_EQ(outcome.ok(), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(outcome.value().contacts.size(), c.contacts);
    EXPECT_EQ(outcome.value().approvedContactId, c.approved);
  }
  // In cases[2], a null email becomes nullopt, and the unknown score member has no field in the
  // decoded contact.
  const auto full = decode<ReviewLookupResponse>(cases[2].reply).value().contacts[0];
  EXPECT_EQ(full, (ReviewContact{QStringLiteral("c-1"), QStringLiteral("Ann"), std::nullopt, QStringLiteral("+1555"),
                                 QStringList{QStringLiteral("vip")}}));
}

TEST(ReviewRecords, CreateRepliesNeedTheirContact) {
  const auto created =
      decode<ReviewCreateResponse>(R"({"contact":{"id":"c-7","name":"Bo","email":"bo@x.org"},"ok":true})");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value().contact.id, QStringLiteral("c-7"));
  EXPECT_EQ(created.value().contact.email, QStringLiteral("bo@x.org"));
  // A create reply fails when contact is missing, null, or lacks an id.
  for (const char* reply : {R"({"ok":true})", R"({"contact":null})", R"({"contact":{"name":"Bo"}})"}) {
    SCOPED_TRACE(reply);
    EXPECT_FALSE(decode<ReviewCreateResponse>(reply).ok());
  }
}

TEST(ReviewRecords, ConnectRepliesCarryEitherDeliveryOrImport) {
  const auto delivered = decode<ReviewConnectResponse>(
      R"({"history_enabled":false,"history_requested":"7d","ok":true,"pending":{"delivered":2,"missing":1}})");
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(delivered.value().historyEnabled, false);
  EXPECT_EQ(delivered.value().historyRequested, QStringLiteral("7d"));
  // PendingResult holds delivered then missing, here 2 and 1.
  EXPECT_EQ(delivered.value().pending, (ReviewConnectResponse::PendingResult{2, 1}));
  EXPECT_EQ(delivered.value().history, std::nullopt);

  const auto imported = decode<ReviewConnectResponse>(
      R"({"history":{"capped":false,"duplicates":1,"imported":19,"skipped":1,"skippedFiles":2},)"
      R"("history_enabled":true,"ok":true})");
  ASSERT_TRUE(imported.ok());
  // Matching the reply, the fields are imported 19, duplicates 1, skippedFiles 2, skipped 1 and
  // capped false.
  EXPECT_EQ(imported.value().history, (ReviewConnectResponse::HistoryResult{19, 1, 2, 1, false}));
  EXPECT_EQ(imported.value().pending, std::nullopt);
  EXPECT_EQ(imported.value().historyRequested, std::nullopt);

  const auto snake = decode<ReviewConnectResponse>(
      R"({"history":{"capped":true,"duplicates":0,"imported":0,"skipped":0,"skipped_files":4}})");
  ASSERT_TRUE(snake.ok());
  // skipped_files fills the same field as skippedFiles.
  EXPECT_EQ(snake.value().history->skippedFiles, 4);

  // A reply carrying only ok decodes, since pending, history and both history flags are all
  // optional.
  EXPECT_TRUE(decode<ReviewConnectResponse>(R"({"ok":true})").ok());
  // Once history or pending is present, every inner member is required and must be a number or
  // boolean as shown. The top-level flags must also be of the right kind.
  const char* broken[] = {
      R"({"history":{"capped":false,"duplicates":0,"imported":1,"skipped":0}})",
      R"({"history":{"duplicates":0,"imported":1,"skipped":0,"skippedFiles":0}})",
      R"({"pending":{"delivered":1}})",
      R"({"pending":{"delivered":"1","missing":0}})",
      R"({"history_enabled":"yes"})",
      R"({"history_requested":7})",
      R"({"pending":[]})",
  };
  for (const char* reply : broken) {
    SCOPED_TRACE(reply);
    const auto outcome = decode<ReviewConnectResponse>(reply);
    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.failure().command);
  }
}

TEST(ReviewRecords, RowsWithOneIdentityButOtherCountsAreDifferentValues) {
  const auto a = decode<ReviewListResponse>(list(kRow)).value().conversations[0];
  const auto b = decode<ReviewListResponse>(list(rowWith("pendingCount", "3"))).value().conversations[0];
  EXPECT_EQ(a.id, b.id);
  // Equality compares the counts too, so rows that share an id but have pendingCount 2 and 3 are
  // not equal.
  EXPECT_NE(a, b);
}

}  // namespace
