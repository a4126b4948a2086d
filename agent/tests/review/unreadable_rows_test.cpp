// One damaged Messages row, of each kind, among good ones: the review listings
// pass over it and show everything else, `run` records it once, and `doctor`
// still names it. The real program against the HTTPS stand-in.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/process.hpp"
#include "testing/run_fixture.hpp"

using testkit::Reply;
using testkit::Value;
using tidewick::Json;

namespace {

constexpr const char* kSync = "/v1/devices/conversation-sync";

struct DamagedRow {
  const char* name;
  testkit::Columns columns;
  const char* code;  // what the inbox sync records for it
  // The conversation list reads only the plain text, service and date of a
  // chat's newest row; a row damaged elsewhere is readable to it.
  bool readable_to_the_list;
};

const DamagedRow kDamagedRows[] = {
    {"InvalidUtf8Text", {{"text", "caf\xC3 \xFF"}}, "malformed_message_record", false},
    {"BlobInText", {{"text", Value::blob("hello")}}, "malformed_message_record", false},
    {"NullDate", {{"text", "no date"}, {"date", nullptr}}, "malformed_message_record", false},
    {"UndecodableBody",
     {{"text", nullptr}, {"attributedBody", Value::blob("not an archive")}},
     "unsupported_text_encoding",
     true},
};

void PrintTo(const DamagedRow& row, std::ostream* out) { *out << row.name; }

// Milliseconds since 1970 of a Messages date in seconds.
std::int64_t unix_ms(std::int64_t apple_seconds) { return (apple_seconds + 978'307'200) * 1000; }

class UnreadableRowTest : public ::testing::TestWithParam<DamagedRow> {
 protected:
  UnreadableRowTest() {
    testkit::prepare_run(agent, cloud, chat.path());
    cloud.script("GET", "/v1/devices/conversations/links?approved=1",
                 Reply::json(R"({"history_enabled":true,"links":[]})"));
    cloud.script("POST", "/v1/devices/contacts/lookup", Reply::json(R"({"contacts":[{"id":"c1"}]})"));
    cloud.script("POST", kSync, Reply::json(R"({"ok":true})"));
  }

  // The damaged row, newest in its chat unless it has no date at all.
  std::int64_t damaged(const testkit::Chat& in, std::int64_t date) {
    testkit::Columns columns = {{"date", date}};
    columns.insert(columns.end(), GetParam().columns.begin(), GetParam().columns.end());
    return chat.message(in, columns);
  }

  // Every kind of chat the listings show, each with the damaged row:
  // `fine` has none, `mixed` a readable row before it, `only` nothing else.
  void fill() {
    chat.message(fine, {{"guid", "A-1"}, {"text", "from a"}, {"date", 700'000'100}});
    chat.message(mixed, {{"guid", "B-1"}, {"text", "earlier"}, {"date", 700'000'200}});
    bad_rows.push_back(damaged(mixed, 700'000'500));
    bad_rows.push_back(damaged(only, 700'000'400));
    chat.message(group, {{"guid", "G-1"}, {"text", "first"}, {"date", 700'000'300}});
    damaged(group, 700'000'310);
    chat.message(group, {{"guid", "G-3"}, {"text", "last"}, {"date", 700'000'320}});
  }

  testkit::RunResult review(std::vector<std::string> words) {
    words.insert(words.begin(), "review");
    return agent.run(words);
  }

  store::Store state() const { return store::Store::open(agent.config_dir() / "review.sqlite"); }

  std::vector<std::string> posted() const {
    std::vector<std::string> guids;
    for (const auto& post : cloud.requests("POST", kSync)) guids.push_back(tidewick::parse_json(post.body)["guid"]);
    return guids;
  }

  testkit::AgentHarness agent;
  testkit::CloudStandIn cloud;
  testkit::MessagesDb chat;
  testkit::Chat fine = chat.direct_chat("+15550001111");
  testkit::Chat mixed = chat.direct_chat("+15550002222");
  testkit::Chat only = chat.direct_chat("+15550003333");
  testkit::Chat group = chat.group_chat({"+15550005555", "+15550006666"});
  std::vector<std::int64_t> bad_rows;  // in the direct chats, in row order
};

Json conversation(const testkit::Chat& direct, std::int64_t last_at, const char* preview, const char* service) {
  return Json{{"chatId", direct.rowid},   {"handle", direct.identifier}, {"id", direct.guid}, {"ignored", false},
              {"lastMessageAt", last_at}, {"linkedContactId", nullptr},  {"pendingCount", 0}, {"preview", preview},
              {"service", service},       {"title", direct.identifier}};
}

Json history_entry(const char* guid, const char* body, std::int64_t date) {
  return Json{{"at", unix_ms(date)}, {"attachments", 0},  {"body", body},
              {"id", guid},          {"outgoing", false}, {"sender", "+15550005555"}};
}

TEST_P(UnreadableRowTest, TheListingsPassOverTheRowAndShowEverythingElse) {
  fill();

  Json conversations;
  if (GetParam().readable_to_the_list) {
    conversations = {conversation(mixed, unix_ms(700'000'500), "No text", "imessage"),
                     conversation(only, unix_ms(700'000'400), "No text", "imessage"),
                     conversation(fine, unix_ms(700'000'100), "from a", "imessage")};
  } else {
    // Each chat as its readable rows alone show it; one with none comes last.
    conversations = {conversation(mixed, unix_ms(700'000'200), "earlier", "imessage"),
                     conversation(fine, unix_ms(700'000'100), "from a", "imessage"),
                     conversation(only, 0, "No text", "unknown")};
  }
  const Json list{{"conversations", conversations}, {"history_enabled", true}, {"ok", true}, {"pending_count", 0}};
  testkit::expect_output(review({"list"}), tidewick::compact(list));

  const Json members = {{{"address", "+15550005555"}, {"contactId", nullptr}},
                        {{"address", "+15550006666"}, {"contactId", nullptr}}};
  const Json groups{{"groups", {{{"id", group.guid}, {"members", members}, {"name", nullptr}}}},
                    {"locationId", "loc-1"}};
  testkit::expect_output(review({"groups"}), tidewick::compact(groups));

  const Json history{
      {"messages", {history_entry("G-1", "first", 700'000'300), history_entry("G-3", "last", 700'000'320)}}};
  testkit::expect_output(review({"group-history", group.guid, "loc-1"}), tidewick::compact(history));

  // Finding the damaged row is what doctor is for.
  testkit::expect_failure(agent.run({"doctor"}), "Message " + std::to_string(bad_rows.front()) +
                                                     " could not be read (" + GetParam().code + ")");
}

TEST_P(UnreadableRowTest, RunRecordsTheRowOnceAndDeliversTheRest) {
  const std::size_t heartbeats = cloud.requests("POST", "/v1/devices/heartbeat").size();
  auto running = agent.start({"run"});
  // The first pass starts the cursor at the tip, so the rows come after it.
  ASSERT_TRUE(testkit::eventually([&] { return cloud.requests("POST", "/v1/devices/heartbeat").size() > heartbeats; }))
      << running->err();
  fill();
  ASSERT_TRUE(testkit::eventually([&] { return posted().size() == 2; })) << running->err();
  // A later row is delivered in a later batch, so the damaged rows were not read again.
  chat.message(fine, {{"guid", "A-2"}, {"text", "later"}});
  ASSERT_TRUE(testkit::eventually([&] { return posted().size() == 3; })) << running->err();
  const testkit::RunResult ended = testkit::stop_run(*running);

  EXPECT_EQ(posted(), (std::vector<std::string>{"A-1", "B-1", "A-2"}));
  std::string lines;
  for (const std::int64_t row : bad_rows) {
    lines += "message_unreadable row=" + std::to_string(row) + " code=" + GetParam().code + "\n";
  }
  EXPECT_EQ(ended.err, lines);
  const std::vector<store::SyncFailure> failures = state().sync_failures("loc-1");
  ASSERT_EQ(failures.size(), bad_rows.size());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i].row_id, bad_rows[i]);
    EXPECT_EQ(failures[i].error_code, GetParam().code);
  }
  EXPECT_TRUE(state().pending("loc-1").empty());
}

INSTANTIATE_TEST_SUITE_P(EachKind, UnreadableRowTest, ::testing::ValuesIn(kDamagedRows),
                         [](const auto& kind) { return std::string(kind.param.name); });

}  // namespace
