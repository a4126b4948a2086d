// `review connect` run as the real program against the HTTPS stand-in and a
// Messages database fixture: the link, held-message delivery and history import.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/src/api.hpp"
#include "agent/src/clocks.hpp"
#include "agent/src/config.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/review/review.hpp"
#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/media_files.hpp"
#include "testing/messages_db.hpp"
#include "testing/review_fixture.hpp"

namespace fs = std::filesystem;
using testkit::expect_failure;
using testkit::expect_output;
using testkit::Reply;
using testkit::RunResult;
using tidewick::Json;
using Words = std::vector<std::string>;
using Guids = std::vector<std::string>;

namespace {

constexpr const char* kHandle = "+15550001111";
constexpr const char* kLink = "/v1/devices/conversations/link";
constexpr const char* kSync = "/v1/devices/conversation-sync";
constexpr const char* kImports = "/v1/devices/imports";
// 86,400,000 ms, used to place messages relative to now.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A Messages date (nanoseconds since 2001) for a Unix time in milliseconds.
std::int64_t apple_date(std::int64_t unix_ms) { return (unix_ms - 978'307'200'000) * 1'000'000; }

Json body_of(const testkit::ReceivedRequest& request) { return tidewick::parse_json(request.body); }

// The GUIDs of the records of one import batch.
Guids batch_guids(const testkit::ReceivedRequest& request) {
  // The "messages" array of one batch body, reduced to each record's guid in the order sent.
  const Json body = body_of(request);
  Guids guids;
  for (const Json& record : body["messages"]) guids.push_back(record["guid"]);
  return guids;
}

// Half-open range: numbered("W-", 0, 3) gives W-0, W-1, W-2.
Guids numbered(const std::string& prefix, int first, int end) {
  Guids guids;
  for (int n = first; n < end; ++n) guids.push_back(prefix + std::to_string(n));
  return guids;
}

class ConnectTest : public testkit::ReviewFixture {
 protected:
  // Every test gets a sync endpoint that answers ok, so held-message delivery can post without
  // setup of its own.
  ConnectTest() { cloud.script("POST", kSync, Reply::json(R"({"ok":true})")); }

  RunResult connect(Words words) {
    // The subcommand is prepended, so cases list only the words after "connect".
    words.insert(words.begin(), "connect");
    return review(words);
  }

  void link(const std::string& reply) { cloud.script("POST", kLink, Reply::json(reply)); }

  // Scripts an import session with id `id` whose batches get `batch` in turn.
  std::string session(const std::string& id, std::vector<Reply> batch) {
    // api::segment escapes the id into a single path segment, so an id with a slash or space stays
    // one segment.
    const std::string base = std::string(kImports) + "/" + api::segment(id);
    cloud.script("POST", kImports, Reply::json(Json{{"session", {{"id", id}}}}.dump()));
    cloud.script("POST", base + "/file", Reply::json(R"({"ok":true})"));
    // The batch replies are a list handed out one per batch post, in turn.
    cloud.script("POST", base + "/messages", std::move(batch));
    cloud.script("POST", base + "/complete", Reply::json("{}"));
    return base;
  }

  std::string message(const testkit::Chat& in, const std::string& guid, testkit::Columns columns = {}) {
    columns.insert(columns.begin(), {"guid", guid});
    // The rowid is kept under the guid, so attachments can later be tied to the message by guid.
    rows[guid] = chat.message(in, columns);
    return guid;
  }
  std::string message_at(const std::string& guid, std::int64_t unix_ms, const std::string& text) {
    // The date goes through apple_date: unix_ms 978,307,201,000 is 1,000 ms past the offset, times
    // 1,000,000 gives 1,000,000,000.
    return message(direct, guid, {{"date", apple_date(unix_ms)}, {"text", text}});
  }

  // A new Store is opened on each call, so it shows what the program run wrote to review.sqlite.
  store::Store state() const { return store::Store::open(agent.config_dir() / "review.sqlite"); }
  void hold(const Guids& guids, const std::string& handle = kHandle) {
    store::Store db = state();
    // Each guid is queued as held for location loc-1 under the given handle.
    for (const std::string& guid : guids) db.queue("loc-1", guid, handle, 1);
  }
  Guids held() const {
    Guids guids;
    for (const store::Pending& pending : state().pending("loc-1")) guids.push_back(pending.guid);
    // Sorted so comparisons do not depend on the store's order.
    std::sort(guids.begin(), guids.end());
    return guids;
  }

  // GUIDs posted to the conversation sync, in order.
  Guids synced() const {
    Guids guids;
    // Each sync post carries one message's guid.
    for (const auto& post : cloud.requests("POST", kSync)) guids.push_back(body_of(post)["guid"]);
    return guids;
  }
  // Targets of the requests other than the location fetch, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> found;
    // The location fetch is left out, so an empty list means nothing else was sent and the order
    // of the rest can be checked.
    for (const auto& request : cloud.requests()) {
      if (request.target != "/v1/devices/me") found.push_back(request.target);
    }
    return found;
  }

  // Built during construction, so this direct chat exists before any test adds messages.
  testkit::Chat direct = chat.direct_chat(kHandle);
  std::map<std::string, std::int64_t> rows;
};

}  // namespace

// The checks run in order: a missing or empty contact first, then a missing range, then a range
// other than exactly new, 7d or 30d (case and spaces count), then a handle with no direct chat; a
// handle found only in a group is unavailable.
TEST_F(ConnectTest, WordsAndTheConversationAreCheckedInOrderBeforeAnyRequest) {
  message(direct, "M-1");
  message(chat.group_chat({"+15550003333", "+15550004444"}), "G-1");
  struct Case {
    Words words;
    const char* message;
  };
  const Case cases[] = {
      {{kHandle}, "Contact required"},
      {{kHandle, ""}, "Contact required"},
      {{kHandle, "", "7D"}, "Contact required"},
      {{kHandle, "c-1"}, "History range required"},
      {{kHandle, "c-1", "7D"}, "Invalid history range"},
      {{kHandle, "c-1", ""}, "Invalid history range"},
      {{kHandle, "c-1", "new "}, "Invalid history range"},
      {{"+15550003333", "c-1", "new"}, "Conversation unavailable"},  // only in a group
      {{"+15550009999", "c-1", "30d"}, "Conversation unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    expect_failure(connect(c.words), c.message);
  }
  // None of the nine failures sends anything but the location fetch.
  EXPECT_TRUE(targets().empty()) << "no request before the checks pass";
}

TEST_F(ConnectTest, TheLinkCarriesTheContactAndServiceWordsAsGiven) {
  message(direct, "M-1");
  link(R"({"history_enabled":false})");
  struct Case {
    Words words;
    const char* body;
  };
  // The handle is normalized from "(555) 000-1111" to "+15550001111", while contactId " " and the
  // service word pass exactly as given; with no service word the link sends "unknown", and words
  // after it are ignored.
  const Case cases[] = {
      {{"(555) 000-1111", " ", "new"}, R"({"contactId":" ","handle":"+15550001111","service":"unknown"})"},
      {{kHandle, "c-1", "new", ""}, R"({"contactId":"c-1","handle":"+15550001111","service":""})"},
      {{kHandle, "c-1", "30d", "SMS", "extra"}, R"({"contactId":"c-1","handle":"+15550001111","service":"SMS"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const RunResult result = connect(c.words);
    // With nothing held, the pending counts are both zero; the output echoes the requested range.
    expect_output(result, Json{{"history_enabled", false},
                               {"history_requested", c.words[2]},
                               {"ok", true},
                               {"pending", {{"delivered", 0}, {"missing", 0}}}}
                              .dump());
    EXPECT_EQ(cloud.requests("POST", kLink).back().body, c.body);
  }
}

TEST_F(ConnectTest, ALinkReplyWithoutABooleanHistoryFlagFailsWithTheHandleStillPrivate) {
  message(direct, "M-1");
  // The hold and the ignore mark must outlive every failed link: afterwards the handle is still
  // ignored and nothing was synced.
  hold({"M-1"});
  state().ignore("loc-1", kHandle);
  struct Case {
    Reply reply;
    const char* message;
  };
  // history_enabled must be a JSON boolean, so 1 and "true" count as missing; ok:false and HTTP
  // 500 have messages of their own.
  const Case cases[] = {
      {Reply::json(R"({"history_enabled":1})"), "History availability missing"},
      {Reply::json(R"({"history_enabled":"true"})"), "History availability missing"},
      {Reply::json(R"({"ok":true})"), "History availability missing"},
      {Reply::json(R"({"ok":false,"history_enabled":true})"), "Tidewick service rejected the request"},
      {Reply::json(R"({"history_enabled":true})", 500), "Tidewick service returned HTTP 500"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    cloud.script("POST", kLink, c.reply);
    expect_failure(connect({kHandle, "c-1", "new"}), c.message);
    // Each case sends exactly one link request and then stops.
    EXPECT_EQ(cloud.requests("POST", kLink).size(), ++sent);
  }
  EXPECT_TRUE(state().ignored("loc-1", kHandle));
  EXPECT_TRUE(synced().empty());
}

TEST_F(ConnectTest, DeliveryHandsOverTheHeldMessagesOfTheChatAndDropsOneTimeCodes) {
  const testkit::Chat older = chat.direct_chat(kHandle, "SMS");
  // O-1 is in another chat of the same handle: it is held but outside the connected chat, so it
  // stays held.
  message(older, "O-1");  // another chat of the handle, older
  const testkit::Chat other = chat.direct_chat("+15550002222");
  message(other, "B-1");
  message(direct, "M-1", {{"text", "Can I book Friday?"}});
  // M-2 looks like a one-time code and leaves the hold without being synced; M-3 is never held, so
  // it is not delivered.
  message(direct, "M-2", {{"text", "Your verification code is 123456"}});
  message(direct, "M-3", {{"text", "not held"}});

  struct Case {
    const char* range;
    bool history;
  };
  // No import session is scripted here, and no import request is expected in any case, including
  // "new" with history on.
  const Case cases[] = {{"new", false}, {"new", true}, {"7d", false}, {"30d", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + std::string(c.history ? " with history" : ""));
    hold({"M-1", "M-2", "O-1"});
    hold({"B-1"}, "+15550002222");
    state().ignore("loc-1", kHandle);
    link(Json{{"history_enabled", c.history}}.dump());
    const std::size_t before = synced().size();

    // Only M-1 is posted, with routing approved; afterwards B-1 and O-1 are still held, M-2 is
    // gone, and the handle is no longer ignored.
    expect_output(connect({kHandle, "c-1", c.range}), Json{{"history_enabled", c.history},
                                                           {"history_requested", c.range},
                                                           {"ok", true},
                                                           {"pending", {{"delivered", 1}, {"missing", 2}}}}
                                                          .dump());
    const auto posts = cloud.requests("POST", kSync);
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_EQ(body_of(posts.back())["guid"], "M-1");
    EXPECT_EQ(body_of(posts.back())["routing"], "approved");
    EXPECT_EQ(held(), (Guids{"B-1", "O-1"}));
    EXPECT_FALSE(state().ignored("loc-1", kHandle));
  }
  EXPECT_TRUE(cloud.requests("POST", kImports).empty());
}

TEST_F(ConnectTest, AtMost500HeldMessagesAreDeliveredPerRun) {
  // The hundred X- messages come first in the chat but are not held, so they do not count toward
  // the limit.
  const Guids earlier = numbered("X-", 0, 100);  // not held: they use up nothing
  const Guids waiting = numbered("H-", 0, 501);
  {
    // One transaction around the 601 inserts.
    sqlite::Transaction together(chat.db());
    for (const std::string& guid : earlier) message(direct, guid, {{"text", "earlier"}});
    for (const std::string& guid : waiting) message(direct, guid, {{"text", "held"}});
    together.commit();
  }
  hold(waiting);
  link(R"({"history_enabled":true})");

  expect_output(
      connect({kHandle, "c-1", "new"}),
      R"({"history_enabled":true,"history_requested":"new","ok":true,"pending":{"delivered":500,"missing":1}})");
  // H-0 to H-499 are synced in order; H-500 stays held and is counted as missing.
  EXPECT_EQ(synced(), Guids(waiting.begin(), waiting.end() - 1));
  EXPECT_EQ(held(), Guids{"H-500"});
}

TEST_F(ConnectTest, ImportUploadsAttachmentsBeforeTheirBatchAndSettlesWhatItSent) {
  const std::int64_t now = now_ms();
  const testkit::Chat older = chat.direct_chat(kHandle, "SMS");
  // O-1 is in another chat; OLD, 8 days back, is outside 7d; CODE is a one-time code inside the
  // window.
  message(older, "O-1", {{"date", apple_date(now - 9 * kDayMs)}});
  message_at("OLD", now - 8 * kDayMs, "before the window");
  message_at("CODE", now - 6 * kDayMs, "Your login code: 8812");
  // W-0 to W-20 are 21 messages one second apart, five days back, so they fill a batch of 20 and a
  // batch of 1.
  for (int n = 0; n <= 20; ++n)
    message_at("W-" + std::to_string(n), now - 5 * kDayMs + n * 1000, "text " + std::to_string(n));
  // W-1 becomes from me, so its record reads outbound.
  chat.db().execute("UPDATE message SET is_from_me=1 WHERE guid='W-1'");
  const fs::path folder = agent.home() / "Library/Messages/Attachments";
  // Three JPEGs attached to W-3, each with its own transfer name; they upload before the batch
  // that holds W-3.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    testkit::write_bytes(folder / name, testkit::jpeg_bytes(100 + i));
    chat.attachment(rows["W-3"], "~/Library/Messages/Attachments/" + name,
                    {{"mime_type", "image/jpeg"}, {"transfer_name", "photo " + std::to_string(i) + ".jpg"}});
  }
  hold({"O-1", "OLD", "CODE", "W-5"});
  link(R"({"history_enabled":true})");
  // The two batch replies are summed: imported 18 + 1 = 19, skipped 1, duplicates 1. The id's
  // slash, space and question mark must come out escaped as asserted.
  const std::string base = session("s/1 ?", {Reply::json(R"({"imported":18,"skipped":1,"duplicates":1})"),
                                             Reply::json(R"({"imported":1,"skipped":0,"duplicates":0})")});
  ASSERT_EQ(base, "/v1/devices/imports/s%2F1%20%3F");

  expect_output(connect({kHandle, "c-1", "7d", "SMS"}),
                R"({"history":{"capped":false,"duplicates":1,"imported":19,"skipped":1,"skippedFiles":0},)"
                R"("history_enabled":true,"ok":true})");
  // The order: link, session start, three file uploads, two batches, complete; nothing goes to the
  // sync endpoint.
  EXPECT_EQ(targets(), (std::vector<std::string>{kLink, kImports, base + "/file", base + "/file", base + "/file",
                                                 base + "/messages", base + "/messages", base + "/complete"}));
  // The session request carries contact, handle and range, but not the SMS service word from the
  // command line.
  EXPECT_EQ(cloud.requests("POST", kImports).at(0).body, R"({"contactId":"c-1","handle":"+15550001111","range":"7d"})");

  const auto uploads = cloud.requests("POST", base + "/file");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each upload describes itself in a base64url JSON header with guid, index, count, filename
    // taken from transfer_name and MIME type; the body is the raw file bytes.
    EXPECT_EQ(testkit::base64url_decode(uploads[i].header("X-Tidewick-Import-File").value_or("")),
              Json({{"count", 3},
                    {"filename", "photo " + std::to_string(i) + ".jpg"},
                    {"guid", "W-3"},
                    {"index", i},
                    {"mime", "image/jpeg"}})
                  .dump());
    EXPECT_EQ(uploads[i].body, testkit::jpeg_bytes(100 + i));
    EXPECT_EQ(uploads[i].header("Content-Type"), "application/octet-stream");
  }

  const auto batches = cloud.requests("POST", base + "/messages");
  // CODE is not among the records, and OLD is outside the window.
  EXPECT_EQ(batch_guids(batches.at(0)), numbered("W-", 0, 20));
  EXPECT_EQ(batch_guids(batches.at(1)), Guids{"W-20"});
  const Json records = body_of(batches.at(0))["messages"];
  // at is written as RFC 3339; attachmentCount counts the three files.
  EXPECT_EQ(records[3], (Json{{"attachmentCount", 3},
                              {"at", messages::rfc3339(now - 5 * kDayMs + 3000)},
                              {"body", "text 3"},
                              {"direction", "inbound"},
                              {"guid", "W-3"},
                              {"service", "imessage"}}));
  EXPECT_EQ(records[1]["direction"], "outbound");
  EXPECT_EQ(body_of(cloud.requests("POST", base + "/complete").at(0)), Json::object());

  // Sent and one-time codes are settled; older and other chats' held messages wait.
  EXPECT_EQ(held(), (Guids{"O-1", "OLD"}));
  EXPECT_TRUE(synced().empty());
}

TEST_F(ConnectTest, ImportTakesTheOldest500AndLeavesNewerHeldMessagesPending) {
  // 501 messages one second apart starting two days back, all inside 30d.
  const std::int64_t start = now_ms() - 2 * kDayMs;
  const Guids window = numbered("W-", 0, 501);
  {
    sqlite::Transaction together(chat.db());
    for (std::size_t n = 0; n < window.size(); ++n) {
      message_at(window[n], start + static_cast<std::int64_t>(n) * 1000, "hello");
    }
    together.commit();
  }
  hold({"W-0", "W-499", "W-500"});
  link(R"({"history_enabled":true})");
  const std::string base = session("s-2", {Reply::json(R"({"imported":20,"skipped":0,"duplicates":0})")});

  expect_output(connect({kHandle, "c-1", "30d"}),
                R"({"history":{"capped":true,"duplicates":0,"imported":500,"skipped":0,"skippedFiles":0},)"
                R"("history_enabled":true,"ok":true})");
  const auto batches = cloud.requests("POST", base + "/messages");
  // 500 messages in batches of 20 make 25 posts, the last holding W-480 to W-499; each reply says
  // 20, so the total is 500 and capped is true.
  ASSERT_EQ(batches.size(), 25u);
  EXPECT_EQ(batch_guids(batches.back()), numbered("W-", 480, 500));
  EXPECT_EQ(cloud.requests("POST", base + "/complete").size(), 1u);
  // W-0 and W-499 were imported and settle; W-500 lay beyond the cap and stays held.
  EXPECT_EQ(held(), Guids{"W-500"});
}

TEST_F(ConnectTest, TheByteCapHoldsExactly100MiBOfTextAndFiles) {
  // 20 files one byte short of the upload limit and 20 bytes of text: exactly 100 MiB.
  const fs::path file = agent.home() / "Library/Messages/Attachments/big.jpg";
  testkit::write_bytes(file, "");
  // resize_file makes the file one byte under api::kUploadLimit without writing its data.
  fs::resize_file(file, api::kUploadLimit - 1);  // sparse
  const std::int64_t now = now_ms();
  message_at("OLD", now - 10 * kDayMs, "before the window");
  for (int n = 0; n < 4; ++n) {
    // Four messages one second apart a day back, each with five attachments of that file: twenty
    // files in all.
    const std::string guid = message_at("C-" + std::to_string(n), now - kDayMs + n * 1000, "hello");
    for (int i = 0; i < 5; ++i) {
      chat.attachment(rows[guid], "~/Library/Messages/Attachments/big.jpg", {{"mime_type", "image/jpeg"}});
    }
  }
  link(R"({"history_enabled":true})");

  struct Case {
    const char* first_text;
    std::string outcome;  // the error, or the summary
    std::size_t uploads;
  };
  // "hello!" adds one byte of text, so the total passes the cap during the files: 19 upload, then
  // the run fails with no batch or complete and the hold untouched. "hello" lands exactly on the
  // cap: all 20 upload, and capped is true although all four import.
  const Case cases[] = {
      {"hello!", "History import limit reached", 19},
      {"hello", R"({"capped":true,"duplicates":0,"imported":4,"skipped":0,"skippedFiles":0})", 20},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_text);
    // The hold is refilled each run; C-3 settles only when the import succeeds.
    hold({"OLD", "C-3"});
    chat.db().execute(std::string("UPDATE message SET text='") + c.first_text + "' WHERE guid='C-0'");
    const std::string base =
        session("cap-" + std::to_string(++run), {Reply::json(R"({"imported":4,"skipped":0,"duplicates":0})")});
    const RunResult result = connect({kHandle, "c-1", "7d"});
    EXPECT_EQ(cloud.requests("POST", base + "/file").size(), c.uploads);
    // Outcomes starting with '{' are summaries; anything else is the expected error.
    if (c.outcome.front() != '{') {
      expect_failure(result, c.outcome);
      EXPECT_TRUE(cloud.requests("POST", base + "/messages").empty());
      EXPECT_TRUE(cloud.requests("POST", base + "/complete").empty());
      EXPECT_EQ(held(), (Guids{"C-3", "OLD"}));
    } else {
      expect_output(result, R"({"history":)" + c.outcome + R"(,"history_enabled":true,"ok":true})");
      EXPECT_EQ(cloud.requests("POST", base + "/complete").size(), 1u);
      EXPECT_EQ(held(), Guids{"OLD"});
    }
  }
}

// In the process, on a manual clock, so the window's edge can be hit exactly.
class HistoryImport : public ::testing::Test {
 protected:
  // client and reader are declared after cloud and chat, so settings() and chat.path() use members
  // that are already built; the clock member, declared before installed, is the one installed.
  HistoryImport() : client(settings()), reader(messages::Messages::open_file(chat.path())) {}

  config::Config settings() const {
    config::Config out;
    out.cloud_base = cloud.base();
    out.device_token = "tok";
    out.location_id = "loc-1";
    return out;
  }

  // Scripts session "s1"; batches get `batch`.
  void session(Reply session_reply, Reply batch) {
    // Every import in these tests uses session "s1", so requests pile up across cases and are
    // compared against earlier counts.
    cloud.script("POST", kImports, std::move(session_reply));
    cloud.script("POST", "/v1/devices/imports/s1/messages", std::move(batch));
    cloud.script("POST", "/v1/devices/imports/s1/complete", Reply::json("{}"));
  }

  review::Imported import(const std::string& range) {
    return review::import(client, reader, kHandle, "c-1", range, direct.rowid);
  }

  // The fixed "now", in Unix milliseconds.
  static constexpr std::int64_t kNow = 1'800'000'000'000;
  clocks::ManualClock clock{kNow};
  clocks::Install installed{clock};
  testkit::CloudStandIn cloud;
  testkit::MessagesDb chat;
  testkit::Chat direct = chat.direct_chat(kHandle);
  api::Api client;
  messages::Messages reader;
};

TEST_F(HistoryImport, TheWindowStartsExactlyAtTheCutoff) {
  session(Reply::json(R"({"session":{"id":"s1"}})"), Reply::json(R"({"imported":2,"skipped":0,"duplicates":0})"));
  struct Case {
    const char* range;
    std::int64_t span;
  };
  // Spans of 7 and 30 days in ms: a message exactly span before now is inside, one ms earlier is
  // outside.
  for (const Case& c : {Case{"7d", 604'800'000}, Case{"30d", 2'592'000'000}}) {
    SCOPED_TRACE(c.range);
    const std::string tag = c.range;
    chat.message(direct, {{"guid", tag + "-out"}, {"date", apple_date(kNow - c.span - 1)}, {"text", "a"}});
    chat.message(direct, {{"guid", tag + "-edge"}, {"date", apple_date(kNow - c.span)}, {"text", "b"}});
    chat.message(direct, {{"guid", tag + "-now"}, {"date", apple_date(kNow)}, {"text", "c"}});
    const std::size_t before = cloud.requests("POST", "/v1/devices/imports/s1/messages").size();

    const review::Imported imported = import(c.range);
    const auto batches = cloud.requests("POST", "/v1/devices/imports/s1/messages");
    ASSERT_EQ(batches.size(), before + 1);
    const Guids sent = batch_guids(batches.back());
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), tag + "-edge") != sent.end());
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), tag + "-out") == sent.end());
    // The count comes from the scripted reply, not from counting the records sent.
    EXPECT_EQ(imported.summary["imported"], 2);
  }
}

TEST_F(HistoryImport, AnEmptyWindowStillCompletesTheSession) {
  session(Reply::json(R"({"session":{"id":"s1"}})"), Reply::json("{}"));
  chat.message(direct, {{"guid", "OLD"}, {"date", apple_date(kNow - 8 * kDayMs)}, {"text", "old"}});
  // OLD is outside 7d and CODE is a one-time code: no batch is sent, yet the session completes and
  // CODE is reported as settled.
  chat.message(direct, {{"guid", "CODE"}, {"date", apple_date(kNow)}, {"text", "Your verification code 123456"}});

  const review::Imported imported = import("7d");
  EXPECT_EQ(imported.summary,
            tidewick::parse_json(R"({"capped":false,"duplicates":0,"imported":0,"skipped":0,"skippedFiles":0})"));
  EXPECT_EQ(imported.settled, (std::unordered_set<std::string>{"CODE"}));
  EXPECT_TRUE(cloud.requests("POST", "/v1/devices/imports/s1/messages").empty());
  EXPECT_EQ(cloud.requests("POST", "/v1/devices/imports/s1/complete").size(), 1u);
}

TEST_F(HistoryImport, MalformedSessionAndBatchRepliesEndTheImport) {
  // 21 messages one ms apart make two batches, so a second batch reply is read.
  for (int n = 0; n < 21; ++n) {
    chat.message(direct, {{"guid", "W-" + std::to_string(n)}, {"date", apple_date(kNow - n)}, {"text", "x"}});
  }
  const std::string good_session = R"({"session":{"id":"s1"}})";
  struct Case {
    std::string session;
    std::string batch;
    const char* message;
  };
  // A reply of the int64 maximum passes once, but adding the second batch's count would overflow,
  // and that is reported as a missing import count.
  const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max());
  // The session reply needs session.id as a string; each batch count must be a non-negative
  // integer and present.
  const Case cases[] = {
      {R"({"session":{"id":7}})", "{}", "Missing id"},
      {R"({"session":"s1"})", "{}", "Missing id"},
      {R"({"id":"s1"})", "{}", "Missing id"},
      {good_session, R"({"imported":-1,"skipped":0,"duplicates":0})", "Missing import count"},
      {good_session, R"({"imported":1.5,"skipped":0,"duplicates":0})", "Missing import count"},
      {good_session, R"({"imported":"1","skipped":0,"duplicates":0})", "Missing import count"},
      {good_session, R"({"imported":1,"skipped":-2})", "Missing skip count"},
      {good_session, R"({"imported":1,"skipped":0})", "Missing duplicate count"},
      // Two batches whose counts would overflow the total.
      {good_session, R"({"imported":)" + most + R"(,"skipped":0,"duplicates":0})", "Missing import count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + " " + c.batch);
    session(Reply::json(c.session), Reply::json(c.batch));
    const std::size_t completed = cloud.requests("POST", "/v1/devices/imports/s1/complete").size();
    EXPECT_EQ(testkit::message_of([&] { import("7d"); }), c.message);
    // A failed import never posts complete.
    EXPECT_EQ(cloud.requests("POST", "/v1/devices/imports/s1/complete").size(), completed) << "never completed";
  }
}
