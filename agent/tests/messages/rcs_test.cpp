// The rcs probe commands run as the real program against Messages database
// fixtures and a state store of retained receipts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/src/store.hpp"
#include "common/json.hpp"
#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"
#include "testing/messages_db.hpp"

using testkit::expect_failure;
using testkit::expect_output;
using testkit::RunResult;
using tidewick::Json;
using Words = std::vector<std::string>;

namespace {

// Each test gets a new agent and a new database fixture. The constructor points IMESSAGE_CHAT_DB
// at that fixture, so every run reads it unless a test overrides the variable.
class RcsTest : public ::testing::Test {
 protected:
  RcsTest() { agent.env["IMESSAGE_CHAT_DB"] = chat.path().string(); }

  // Prepends the subcommand so tests pass only its arguments. words is taken by value, so the
  // caller's vector is left unchanged.
  RunResult rcs(Words words) {
    words.insert(words.begin(), "rcs");
    return agent.run(words);
  }

  // Overwrites agent.json with a fixed base and token. members is spliced in raw, so it must be
  // empty or start with a comma, as the callers' locationId strings do.
  void write_agent_json(const std::string& members) {
    std::filesystem::create_directories(agent.config_dir());
    std::ofstream(agent.config_dir() / "agent.json", std::ios::trunc)
        << R"({"cloudBase":"https://example.com","token":"tok")" << members << "}";
  }

  // An outgoing message sent without error, delivered or read as asked.
  std::int64_t outgoing(const testkit::Chat& in, const std::string& guid, std::int64_t date,
                        testkit::Columns extra = {}) {
    // By default the row is marked as from this device and sent. extra is appended after these,
    // and the UNSENT and OUT-2 rows rely on a repeated key such as is_sent 0 taking effect.
    testkit::Columns columns = {{"guid", guid}, {"is_from_me", 1}, {"is_sent", 1}, {"date", date}, {"text", "out"}};
    columns.insert(columns.end(), extra.begin(), extra.end());
    return chat.message(in, columns);
  }
  std::int64_t incoming(const testkit::Chat& in, const std::string& guid, std::int64_t date,
                        testkit::Columns extra = {}) {
    // Incoming rows set no is_from_me. A date of 0 is used below to make a row unreadable.
    testkit::Columns columns = {{"guid", guid}, {"date", date}, {"text", "in"}};
    columns.insert(columns.end(), extra.begin(), extra.end());
    return chat.message(in, columns);
  }

  testkit::AgentHarness agent;
  testkit::MessagesDb chat;
};

// Argument checks wait until the database has opened. Every bad word list gets the usage text
// while the database exists. Once the path points at a missing file, even an unknown subcommand
// reports database access instead.
TEST_F(RcsTest, UsageErrorsComeAfterTheDatabaseOpens) {
  // A capitalised "Sample", extra words, "retained" with an argument, "verify" with one or four
  // GUIDs, and --help all count as misuse.
  for (const Words& words : {Words{}, Words{"Sample"}, Words{"sample", "extra"}, Words{"retained", "loc-1"},
                             Words{"verify", "A"}, Words{"verify", "A", "B", "C", "D"}, Words{"--help"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    expect_failure(rcs(words), "Use rcs sample, rcs retained or rcs verify OUTGOING_GUID REPLY_GUID [ATTACHMENT_GUID]");
  }
  agent.env["IMESSAGE_CHAT_DB"] = (agent.root() / "missing" / "chat.db").string();
  expect_failure(rcs({"bogus"}), "Messages unavailable. Check Full Disk Access");
}

TEST_F(RcsTest, SampleCountsTheDirectRcsRowsTheReaderDecodes) {
  // An empty database still prints every counter as zero, with keys in sorted order.
  expect_output(rcs({"sample"}),
                R"({"decodedDirectMessages":0,"directInbound":0,"directOutbound":0,"inboundWithAttachments":0,)"
                R"("outboundWithAttachments":0,"outgoingReceipts":{"delivered":0,"failed":0,"read":0,"sent":0,)"
                R"("unknown":0},"sampledRcsRows":0,"twoWayDirectChats":0})");

  // Two direct RCS chats and one group. Only a direct chat with traffic in both directions counts
  // toward twoWayDirectChats.
  const testkit::Chat both_ways = chat.direct_chat("+15550001111", "RCS");
  const testkit::Chat outgoing_only = chat.direct_chat("+15550002222", "RCS");
  const testkit::Chat group = chat.group_chat({"+15550003333", "+15550004444"}, "RCS");
  const std::int64_t photo = incoming(both_ways, "IN-1", 700'000'001);
  chat.attachment(photo, "~/Library/Messages/Attachments/photo.jpg");
  outgoing(both_ways, "OUT-1", 700'000'002, {{"is_delivered", 1}});
  outgoing(both_ways, "OUT-2", 700'000'003, {{"service", "rcs"}, {"is_sent", 0}});  // service in another case
  outgoing(outgoing_only, "OUT-3", 700'000'004, {{"date_read", 700'000'010}});
  incoming(group, "GROUP-1", 700'000'005);
  incoming(both_ways, "IMESSAGE-1", 700'000'006, {{"service", "iMessage"}});

  // Five RCS rows are sampled; IMESSAGE-1 is left out. Without GROUP-1 four direct rows remain:
  // IN-1 inbound, three outbound. OUT-1 counts as delivered, OUT-3 as read through date_read, and
  // the unsent OUT-2 as unknown. Only both_ways has both directions.
  expect_output(rcs({"sample"}),
                R"({"decodedDirectMessages":4,"directInbound":1,"directOutbound":3,"inboundWithAttachments":1,)"
                R"("outboundWithAttachments":0,"outgoingReceipts":{"delivered":1,"failed":0,"read":1,"sent":0,)"
                R"("unknown":1},"sampledRcsRows":5,"twoWayDirectChats":1})");

  // One unreadable row fails the whole sample.
  const std::int64_t undated = incoming(outgoing_only, "IN-2", 0);
  // The row id comes from the fixture, so the message names the exact row.
  expect_failure(rcs({"sample"}),
                 "Message " + std::to_string(undated) + " could not be read (invalid_message_timestamp)");
}

TEST_F(RcsTest, RetainedCountsTheTransportsOfTheLocationsWatchedReceipts) {
  const testkit::Chat rcs_chat = chat.direct_chat("+15550001111", "RCS");
  const testkit::Chat imessage_chat = chat.direct_chat("+15550002222");
  const testkit::Chat group = chat.group_chat({"+15550003333", "+15550004444"});
  outgoing(rcs_chat, "R-1", 700'000'001);
  outgoing(imessage_chat, "I-1", 700'000'002);
  outgoing(group, "G-1", 700'000'003);

  // Configuration first, then the store.
  expect_failure(rcs({"retained"}), "Tidewick is not configured");
  write_agent_json("");
  expect_failure(rcs({"retained"}), "Business account unavailable");
  write_agent_json(R"(,"locationId":"loc-1")");
  expect_failure(rcs({"retained"}), "Retained Tidewick receipts unavailable");
  EXPECT_FALSE(std::filesystem::exists(agent.config_dir() / "review.sqlite")) << "the probe never creates the store";
  {
    // Scoped so the store closes before the agent runs against the same file.
    store::Store state = store::Store::open(agent.config_dir() / "review.sqlite");
    // A claim plus a queued receipt report for a location makes a job retained. job-4 below is
    // only claimed, so it is not counted.
    const auto retain = [&](const std::string& id, const std::string& location, const Json& result) {
      state.claim_outbox_with(id, result);
      state.queue_receipt_report(id, location, result);
    };
    retain("job-1", "loc-1", Json{{"status", "delivered"}, {"guid", "R-1"}, {"service", "rcs"}});
    retain("job-2", "loc-1",
           Json{{"parts",
                 {{{"index", 0}, {"kind", "text"}, {"status", "sent"}, {"guid", "I-1"}, {"service", "imessage"}},
                  {{"index", 1}, {"kind", "attachment"}, {"status", "sent"}, {"guid", "GONE"}, {"service", "imessage"}},
                  {{"index", 2}, {"kind", "attachment"}, {"status", "not_sent"}, {"service", "unknown"}}}},
                {"receiptVersion", 2}});
    retain("job-3", "loc-2", Json{{"status", "sent"}, {"guid", "G-1"}, {"service", "imessage"}});
    // A claim without a watch is not retained.
    state.claim_outbox_with("job-4", Json{{"status", "sent"}, {"guid", "G-1"}, {"service", "imessage"}});
  }
  // For loc-1, job-1 matches R-1 over rcs. In job-2, I-1 matches over imessage, GONE has no
  // database row, and the unsent part has no guid. job-3 belongs to loc-2, so two jobs are
  // checked.
  expect_output(rcs({"retained"}), R"({"matchedPartsByTransport":{"imessage":1,"rcs":1},"missingMessagesRows":1,)"
                                   R"("partsWithoutGuid":1,"retainedJobsChecked":2})");

  write_agent_json(R"(,"locationId":"loc-2")");
  // loc-2's job points at G-1 in a group chat. That fails the whole command instead of being
  // counted.
  expect_failure(rcs({"retained"}), "Retained job matched an ineligible conversation");
  write_agent_json(R"(,"locationId":"loc-3")");
  // A location with no retained jobs prints empty counts instead of failing.
  expect_output(
      rcs({"retained"}),
      R"({"matchedPartsByTransport":{},"missingMessagesRows":0,"partsWithoutGuid":0,"retainedJobsChecked":0})");
}

TEST_F(RcsTest, VerifyProvesAReplyAfterTheOutgoingMessageInOneDirectChat) {
  const testkit::Chat direct = chat.direct_chat("+15550001111", "RCS");
  const testkit::Chat other = chat.direct_chat("+15550002222", "RCS");
  const testkit::Chat imessage = chat.direct_chat("+15550003333");
  // OUT is the delivered message under test. PHOTO falls between OUT and REPLY. LATE-PHOTO comes
  // after REPLY, OTHER-PHOTO is in another chat, and NO-PHOTO has no attachment, so only PHOTO
  // passes the attachment check.
  outgoing(direct, "OUT", 700'000'100, {{"is_delivered", 1}});
  chat.attachment(outgoing(direct, "PHOTO", 700'000'150), "~/Library/Messages/Attachments/a.jpg");
  incoming(direct, "REPLY", 700'000'200);
  // Dated the same as OUT, so it does not count as a later reply.
  incoming(direct, "SAME-TIME", 700'000'100);
  chat.attachment(outgoing(direct, "LATE-PHOTO", 700'000'300), "~/Library/Messages/Attachments/b.jpg");
  chat.attachment(outgoing(other, "OTHER-PHOTO", 700'000'150), "~/Library/Messages/Attachments/c.jpg");
  outgoing(direct, "NO-PHOTO", 700'000'150);
  outgoing(imessage, "IMESSAGE-OUT", 700'000'100);
  outgoing(direct, "UNSENT", 700'000'100, {{"is_sent", 0}});

  const std::string verified_without =
      R"({"outgoingAttachmentVerified":null,"outgoingReceipt":"delivered","replyVerified":true,"transport":"rcs"})";
  const std::string verified_with =
      R"({"outgoingAttachmentVerified":true,"outgoingReceipt":"delivered","replyVerified":true,"transport":"rcs"})";
  struct Case {
    Words guids;
    std::string outcome;  // the printed object, or the error
  };
  // A blank, unknown, unsent or incoming first GUID is not an eligible outgoing message. The same
  // GUID twice fails on direction. In these cases a given attachment must be outgoing, in the same
  // chat, and dated after OUT and before REPLY.
  const Case cases[] = {
      {{"OUT", "REPLY"}, verified_without},
      {{"OUT", "REPLY", "PHOTO"}, verified_with},
      {{" ", "REPLY"}, "Expected an eligible direct message"},
      {{"NOWHERE", "REPLY"}, "Expected an eligible direct message"},
      {{"UNSENT", "REPLY"}, "Expected an eligible direct message"},  // an outgoing message must have been sent
      {{"REPLY", "OUT"}, "Expected an eligible direct message"},
      {{"OUT", "OUT"}, "Message direction or chat could not be verified"},
      {{"IMESSAGE-OUT", "REPLY"}, "Message used another transport"},
      {{"OUT", "SAME-TIME"}, "Expected a later reply in the same chat"},
      {{"OUT", "REPLY", "LATE-PHOTO"}, "Expected an outgoing RCS attachment in this exchange"},
      {{"OUT", "REPLY", "OTHER-PHOTO"}, "Expected an outgoing RCS attachment in this exchange"},
      {{"OUT", "REPLY", "NO-PHOTO"}, "Expected an outgoing RCS attachment in this exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.guids));
    Words words = c.guids;
    words.insert(words.begin(), "verify");
    const RunResult result = rcs(words);
    // Successful outcomes are JSON objects, so a leading brace tells the two kinds of expected
    // outcome apart.
    if (c.outcome.front() == '{') {
      expect_output(result, c.outcome);
    } else {
      expect_failure(result, c.outcome);
    }
  }

  // A message joined to two one-to-one chats.
  chat.join(other, chat.message(direct, {{"guid", "TWICE"}, {"date", 700'000'250}}));
  expect_failure(rcs({"verify", "OUT", "TWICE"}), "Message belongs to multiple chats");
}

}  // namespace
