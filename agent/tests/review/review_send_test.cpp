// Reactions and group replies from the review window, run as the real program
// with the stand-in send helper writing the rows Messages would write.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/app_files.hpp"
#include "testing/checks.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"
#include "testing/review_fixture.hpp"
#include "testing/sendhelm.hpp"
#include "testing/store_rows.hpp"

using testkit::expect_failure;
using testkit::expect_output;
using testkit::Reply;
using testkit::RunResult;
using tidewick::Json;
using Words = std::vector<std::string>;

namespace {

// A 36-character id in GUID layout that every check below accepts as a valid request.
constexpr const char* kRequest = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A request id of 36 characters that differs from kRequest in its last characters.
std::string request_id(int n) {
  // For example, n = 12 replaces the last two characters with "12"; the length stays 36, so each
  // id stays valid but gets its own claim key.
  std::string id = kRequest;
  const std::string tail = std::to_string(n);
  id.replace(id.size() - tail.size(), tail.size(), tail);
  return id;
}

// Points the agent at the testkit helper binary and gives that helper a log file, from which
// sendhelm_runs reads the arguments of each invocation.
class ReviewSendTest : public testkit::ReviewFixture {
 protected:
  ReviewSendTest() {
    agent.env["SENDHELM_BIN"] = testkit::sendhelm_binary().string();
    agent.env["SENDHELM_STANDIN_LOG"] = log.string();
  }

  // The stand-in helper's behaviour for the next runs (SENDHELM_STANDIN_<KEY>).
  void helper(const std::vector<std::pair<std::string, std::string>>& settings) {
    // Every known key is erased first, so settings from one case never carry into the next.
    for (const char* key : {"MODE", "RECEIPT", "DELAY_MS", "STDERR", "REPLY", "COPIES", "TARGET", "TYPE"}) {
      agent.env.erase(std::string("SENDHELM_STANDIN_") + key);
    }
    for (const auto& [key, value] : settings) agent.env["SENDHELM_STANDIN_" + key] = value;
  }

  std::size_t helper_runs() const { return testkit::sendhelm_runs(log).size(); }

  // The result stored under an outbox claim key, or none.
  std::optional<Json> stored(const std::string& key) const {
    // The store is opened through store::Store first so its tables exist even when no command has
    // created the file yet.
    const std::filesystem::path file = agent.config_dir() / "review.sqlite";
    store::Store::open(file);  // an empty store when no command has made one
    sqlite::Database rows = testkit::open_store_rows(file);
    sqlite::Statement query = rows.prepare("SELECT result FROM outbox_receipts WHERE id=?");
    query.bind(1, key);
    // No row means the request was never claimed; tests use nullopt to show a request failed
    // before the claim.
    if (!query.step()) return std::nullopt;
    return tidewick::parse_json(query.text(0));
  }

  // Lives under the harness root, so each test starts with an empty log.
  std::filesystem::path log = agent.root() / "helper.log";
};

// ---- tapbacks ----

class TapbackTest : public ReviewSendTest {
 protected:
  // Seeds a message with guid TARGET in the direct chat; the TARGET helper setting in later cases
  // points the reaction at another message or at none.
  TapbackTest() { chat.message(friend_chat, {{"guid", "TARGET"}, {"text", target_text}}); }

  RunResult tapback(const std::string& reaction, const std::string& request) {
    return review({"tapback", friend_chat.guid, "loc-1", reaction, request});
  }
  // Same format as the id column of outbox_receipts read by stored().
  std::string key(const std::string& request) const { return "tapback/loc-1/" + friend_chat.guid + "/" + request; }

  testkit::Chat friend_chat = chat.direct_chat("+15550001111");
  // 100 two-byte characters: only the first 80 are reported, none split.
  std::string target_text = [] {
    // Each "\xC3\xA9" is two bytes, so 100 characters make 200 bytes and the first 80 characters
    // are bytes 0 to 159, hence substr(0, 160) below.
    std::string text;
    for (int i = 0; i < 100; ++i) text += "\xC3\xA9";
    return text;
  }();
};

TEST_F(TapbackTest, ReactsOnceAndRefusesTheSameRequestWithoutRunningTheHelper) {
  expect_output(tapback("laugh", kRequest),
                tidewick::compact(Json{{"status", "sent"}, {"targetText", target_text.substr(0, 160)}}));
  const std::vector<Words> runs = testkit::sendhelm_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  // The helper is called with the chat's rowid rather than its guid, and with the reaction name as
  // given.
  EXPECT_EQ(runs[0], (Words{"react", "--chat-id", std::to_string(friend_chat.rowid), "--reaction", "laugh", "--json"}));
  EXPECT_EQ(stored(key(kRequest)), (Json{{"status", "sent"}}));

  // The second attempt is refused from the stored claim alone; the run count stays at 1.
  expect_failure(tapback("laugh", kRequest), "This reaction was already attempted. Check Messages.");
  EXPECT_EQ(helper_runs(), 1u);
}

TEST_F(TapbackTest, MalformedRequestsStoreNothingAndRunNoHelper) {
  struct Case {
    std::string chat;
    std::string reaction;
    std::string request;
    std::optional<std::string> helper;  // SENDHELM_BIN; none unsets it
    const char* message;
  };
  const std::string helper_bin = testkit::sendhelm_binary().string();
  // Cases in turn: the capitalised reaction is refused, braces around the id make it invalid, a
  // 36-character id ending in 'g' is invalid, an unknown chat is refused, and an unset
  // SENDHELM_BIN leaves no helper.
  const Case cases[] = {
      {friend_chat.guid, "Love", "{" + std::string(kRequest) + "}", helper_bin, "Unsupported reaction"},
      {friend_chat.guid, "love", "{" + std::string(kRequest) + "}", helper_bin, "Invalid reaction request"},
      {friend_chat.guid, "love", std::string(kRequest).substr(1) + "g", helper_bin, "Invalid reaction request"},
      // 36 dashes pass the request check.
      {"iMessage;-;+15559999999", "love", std::string(36, '-'), helper_bin, "Conversation unavailable or ambiguous"},
      {friend_chat.guid, "question", kRequest, std::nullopt, "Messages helper unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    agent.env["SENDHELM_BIN"] = c.helper;
    expect_failure(review({"tapback", c.chat, "loc-1", c.reaction, c.request}), c.message);
  }
  EXPECT_EQ(helper_runs(), 0u);
  // Nothing was claimed, so the request can still be sent.
  agent.env["SENDHELM_BIN"] = helper_bin;
  // Succeeds with kRequest, which shows none of the failed cases above claimed it.
  EXPECT_EQ(tapback("question", kRequest).exit_status, 0);
}

TEST_F(TapbackTest, AReactionIsSentOnlyWhenTheDatabaseProvesIt) {
  const testkit::Chat other = chat.direct_chat("+15550002222");
  chat.message(other, {{"guid", "ELSEWHERE"}, {"text", "not here"}});
  const std::string chat_id = std::to_string(friend_chat.rowid);
  struct Case {
    std::vector<std::pair<std::string, std::string>> helper;
    const char* message;
  };
  // Each case runs the helper but gives no proof of one reaction on TARGET in this chat: no
  // receipt row, a wrong type, two copies, a wrong or missing target, a reply whose chat_id is a
  // float or a string, whose reaction differs, or whose success is a string, or a failing helper
  // exit.
  const Case cases[] = {
      {{{"RECEIPT", "none"}}, "Outgoing reaction unavailable"},
      {{{"TYPE", "2001"}}, "Unexpected outgoing reaction"},
      {{{"TYPE", "3003"}}, "Unexpected outgoing reaction"},  // a removed reaction
      {{{"COPIES", "2"}}, "Multiple outgoing reactions"},
      {{{"TARGET", ""}}, "Reaction target unavailable"},
      {{{"TARGET", "ELSEWHERE"}}, "Reaction target is unavailable in this conversation"},
      {{{"MODE", "reply"}, {"REPLY", R"({"success":true,"chat_id":)" + chat_id + R"(.0,"reaction_type":"laugh"})"}},
       "Helper did not confirm this reaction"},
      {{{"MODE", "reply"}, {"REPLY", R"({"success":true,"chat_id":")" + chat_id + R"(","reaction_type":"laugh"})"}},
       "Helper did not confirm this reaction"},
      {{{"MODE", "reply"}, {"REPLY", R"({"success":true,"chat_id":)" + chat_id + R"(,"reaction_type":"love"})"}},
       "Helper did not confirm this reaction"},
      {{{"MODE", "reply"}, {"REPLY", R"({"success":"true","chat_id":)" + chat_id + R"(,"reaction_type":"laugh"})"}},
       "Helper did not confirm this reaction"},
      {{{"MODE", "fail"}, {"STDERR", "Messages is busy\n"}}, "Messages send failed at HelperExit"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh id per case, since each failure leaves its id claimed.
    const std::string request = request_id(++n);
    helper(c.helper);
    expect_failure(tapback("laugh", request), c.message);
    // The unknown result is stored even though the helper ran, so the claim is taken before
    // dispatch.
    EXPECT_EQ(stored(key(request)), (Json{{"status", "unknown"}}));
  }
  EXPECT_EQ(helper_runs(), std::size(cases));

  // A failed attempt keeps its request id claimed for good.
  helper({});
  // request_id(1) is refused even with a working helper, and the helper is not run again.
  expect_failure(tapback("laugh", request_id(1)), "This reaction was already attempted. Check Messages.");
  EXPECT_EQ(helper_runs(), std::size(cases));
}

// ---- group replies ----

class GroupReplyTest : public ReviewSendTest {
 protected:
  // The request JSON goes to the program on standard input.
  RunResult reply(const std::string& input) { return review({"group-reply", group.guid, "loc-1"}, input); }
  RunResult reply(const std::string& request, const std::string& text) { return reply(request_json(request, text)); }
  // Listing the members in reverse means a match shows that member order is not compared.
  std::string request_json(const std::string& request, const std::string& text) const {
    // Members in another order than the database keeps them.
    return tidewick::compact(
        Json{{"requestId", request}, {"members", {"friend@example.com", "+15550001111"}}, {"text", text}});
  }
  std::string key(const std::string& request) const { return "group/loc-1/" + group.guid + "/" + request; }

  testkit::Chat group = chat.group_chat({"+15550001111", "friend@example.com"});
};

TEST_F(GroupReplyTest, SendsOnceAndARepeatPrintsTheStoredStatus) {
  // 16000 bytes is the largest text accepted; the helper gets it whole, with SMS fallback switched
  // off.
  const std::string text(16000, 'x');
  expect_output(reply(kRequest, text), R"({"status":"sent"})");
  const std::vector<Words> runs = testkit::sendhelm_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Words{"send", "--chat-guid", group.guid, "--text", text, "--no-sms-fallback", "--json"}));
  EXPECT_EQ(stored(key(kRequest)), (Json{{"status", "sent"}}));

  // The repeat is matched on request id alone: different text still prints the stored status and
  // runs nothing.
  expect_output(reply(kRequest, "another text"), R"({"status":"sent"})");
  EXPECT_EQ(helper_runs(), 1u);
}

TEST_F(GroupReplyTest, TheLabelComesFromTheSentMessagesReceipt) {
  struct Case {
    const char* receipt;
    const char* label;
  };
  // Delivered and read both count as sent, failed stays failed and pending gives unknown; the
  // stored result equals the printed one.
  const Case cases[] = {{"delivered", "sent"}, {"read", "sent"}, {"failed", "failed"}, {"pending", "unknown"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receipt);
    const std::string request = request_id(++n);
    helper({{"RECEIPT", c.receipt}});
    const std::string expected = tidewick::compact(Json{{"status", c.label}});
    expect_output(reply(request, " reply " + std::to_string(n) + " "), expected);
    EXPECT_EQ(stored(key(request)), tidewick::parse_json(expected));
  }
}

TEST_F(GroupReplyTest, StandardInputMayHoldAtMost65536Bytes) {
  std::string input = request_json(kRequest, "hello");
  // Padding with spaces to exactly 65536 bytes is still accepted.
  input.resize(65536, ' ');  // white space after the object is still valid JSON
  expect_output(reply(input), R"({"status":"sent"})");

  std::string larger = request_json(request_id(2), "hello");
  larger.resize(65537, ' ');
  // One byte more is refused before any claim or helper run; the run count stays at 1 from the
  // first send.
  expect_failure(reply(larger), "Group reply too large");
  EXPECT_EQ(stored(key(request_id(2))), std::nullopt);
  EXPECT_EQ(helper_runs(), 1u);
}

TEST_F(GroupReplyTest, InvalidRequestsFailBeforeTheClaim) {
  const testkit::Chat direct = chat.direct_chat("+15550003333");
  const testkit::Chat shrunk = chat.group_chat({"+15550005555"});
  const std::string helper_bin = testkit::sendhelm_binary().string();
  const auto request = [](const std::string& id, const std::string& text, const Json& members) {
    return tidewick::compact(Json{{"requestId", id}, {"members", members}, {"text", text}});
  };
  const Json both = {"+15550001111", "friend@example.com"};
  struct Case {
    std::string chat;
    std::string input;
    std::optional<std::string> helper;  // SENDHELM_BIN; none unsets it
    std::string message;
  };
  // Every case uses kRequest and must leave no claim for it: a missing members field is reported
  // even with no helper, and the others are refused for a 37-character id, blank text, 16001
  // bytes, a NUL, a direct chat, an unknown chat, too few or too many members, and a group of one
  // member.
  const Case cases[] = {
      // The request is read before the helper is looked for.
      {group.guid, R"({"requestId":")" + std::string(kRequest) + R"(","text":"hi"})", std::nullopt,
       "missing field `members`"},
      {group.guid, request(kRequest, "hi", both), std::nullopt, "Messages helper unavailable"},
      {group.guid, request(std::string(kRequest) + "0", "hi", both), helper_bin, "Invalid group request ID"},
      {group.guid, request(kRequest, " \t\n ", both), helper_bin, "Enter a message of up to 16000 bytes"},
      // 16,001 bytes in 16,000 characters.
      {group.guid, request(kRequest, std::string(15999, 'x') + "\xC3\xA9", both), helper_bin,
       "Enter a message of up to 16000 bytes"},
      {group.guid, request(kRequest, std::string("hi\0there", 8), both), helper_bin,
       "The message cannot contain a NUL character"},
      {direct.guid, request(kRequest, "hi", both), helper_bin, "Select an existing Messages group"},
      {"iMessage;+;chat999", request(kRequest, "hi", both), helper_bin, "Messages group unavailable or ambiguous"},
      {group.guid, request(kRequest, "hi", {"+15550001111"}), helper_bin, "Group participants changed or unavailable"},
      {group.guid, request(kRequest, "hi", {"+15550001111", "friend@example.com", "+15550002222"}), helper_bin,
       "Group participants changed or unavailable"},
      {shrunk.guid, request(kRequest, "hi", {"+15550005555"}), helper_bin, "Group participants changed or unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    agent.env["SENDHELM_BIN"] = c.helper;
    expect_failure(review({"group-reply", c.chat, "loc-1"}, c.input), c.message);
    // Still absent after every case, so no failure claimed kRequest.
    EXPECT_EQ(stored(key(kRequest)), std::nullopt);
  }
  EXPECT_EQ(helper_runs(), 0u);
}

TEST_F(GroupReplyTest, HelperFailuresAndUnverifiedSends) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> helper;
    std::string outcome;  // the printed status, or the error
  };
  // Only the first two cases print a status: a not_started marker gives not_sent, and a -1712
  // time-out followed by a delivered receipt 1500 ms later gives sent; the rest fail and store
  // unknown.
  const Case cases[] = {
      // Nothing was dispatched: a definite not_sent.
      {{{"MODE", "fail"},
        {"STDERR",
         "Messages automation failed with AppleScript error -1728. Tidewick step: chat_lookup.\n"
         "TIDEWICK_DISPATCH_V1 not_started\n"}},
       R"({"status":"not_sent"})"},
      // An Apple-event time-out after which Messages records the message.
      {{{"MODE", "fail"},
        {"STDERR", "Messages automation failed with AppleScript error -1712.\n"},
        {"RECEIPT", "delivered"},
        {"DELAY_MS", "1500"}},
       R"({"status":"sent"})"},
      {{{"MODE", "fail"}, {"STDERR", "TIDEWICK_DISPATCH_V1 may_have_completed\n"}},
       "Messages send failed at HelperExit"},
      {{{"MODE", "reply"}, {"REPLY", R"({"status":"queued","guid":"G"})"}}, "Messages send failed at HelperRejected"},
      {{{"MODE", "reply"}, {"REPLY", R"({"status":"sent"})"}}, "Missing guid"},
      {{{"MODE", "reply"}, {"REPLY", R"({"status":"sent","guid":"SOMEONE-ELSE"})"}},
       "Group send could not be verified"},
      {{{"RECEIPT", "none"}}, "Group send could not be verified"},
      {{{"COPIES", "2"}}, "Ambiguous group receipt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    const std::string request = request_id(++n);
    const std::string text = "case " + std::to_string(n);
    helper(c.helper);
    const RunResult result = reply(request, text);
    // Outcomes that start with '{' are expected printed JSON; all others are expected error
    // messages.
    if (c.outcome.front() == '{') {
      expect_output(result, c.outcome);
      EXPECT_EQ(stored(key(request)), tidewick::parse_json(c.outcome));
      continue;
    }
    expect_failure(result, c.outcome);
    EXPECT_EQ(stored(key(request)), (Json{{"status", "unknown"}}));
    // The claim stays: a repeat prints it and sends nothing.
    const std::size_t runs = helper_runs();
    // A repeat of a failed request prints the stored unknown and does not start the helper again.
    expect_output(reply(request, text), R"({"status":"unknown"})");
    EXPECT_EQ(helper_runs(), runs);
  }
}

// A -1712 time-out with no receipt ever recorded waits at least eight seconds before ending
// unknown, with the claim stored and the helper run only once.
TEST_F(GroupReplyTest, AnAppleEventTimeOutWithNothingRecordedEndsUnknownAfterEightSeconds) {
  helper({{"MODE", "fail"}, {"STDERR", "Messages automation failed with AppleScript error -1712.\n"}});
  const auto start = std::chrono::steady_clock::now();
  expect_output(reply(kRequest, "hello"), R"({"status":"unknown"})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(stored(key(kRequest)), (Json{{"status", "unknown"}}));
  EXPECT_EQ(helper_runs(), 1u);
}

}  // namespace
