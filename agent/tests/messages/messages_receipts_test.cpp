// Receipts of sent messages and the sender's address, read from the Messages
// database.
#include <gtest/gtest.h>

#include <functional>

#include "agent/src/messages/messages.hpp"
#include "agent/src/messages/sender.hpp"
#include "agent/src/receipts.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "testing/attributed_body.hpp"
#include "testing/checks.hpp"
#include "testing/messages_db.hpp"

using messages::Messages;
using receipts::Receipt;
using receipts::Status;
using testkit::Chat;
using testkit::Columns;
using testkit::MessagesDb;
using testkit::Value;
using tidewick::Json;

using testkit::message_of;

namespace {

// Builds the expected receipt with the fields in constructor order: status, GUID, service, error,
// sender. The service defaults to "imessage".
Receipt make(Status status, std::optional<std::string> guid, std::string service = "imessage",
             std::optional<std::string> error = std::nullopt, std::optional<std::string> sender = std::nullopt) {
  return Receipt{status, std::move(guid), std::move(service), std::move(error), std::move(sender)};
}

// Outgoing rows are marked from-me and sent, followed by the caller's columns.
Columns outgoing(Columns more) {
  Columns columns = {{"is_from_me", 1}, {"is_sent", 1}};
  columns.insert(columns.end(), more.begin(), more.end());
  return columns;
}

}  // namespace

// ---- reading receipts from the database ----

TEST(MessageReceipt, StatusFollowsTheFirstRuleThatApplies) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  struct Case {
    const char* name;
    Columns columns;
    Status status;
    std::optional<std::string> error;
  };
  // Precedence shown by the cases: an error beats read and delivered, a read date beats the
  // delivered flag, a delivery date counts as delivered without the flag, and an unsent row is
  // unknown. Error numbers up to 65,535 keep their number; 70,000 and negative numbers get the
  // generic code.
  const Case cases[] = {
      {"delivered flag", {{"is_sent", 1}, {"is_delivered", 1}, {"date_read", 0}}, Status::delivered, std::nullopt},
      {"read date", {{"is_sent", 1}, {"is_delivered", 1}, {"date_read", 5}}, Status::read, std::nullopt},
      {"delivery date", {{"is_sent", 1}, {"is_delivered", 0}, {"date_delivered", 7}}, Status::delivered, std::nullopt},
      {"sent only", {{"is_sent", 1}}, Status::sent, std::nullopt},
      {"null dates", {{"is_sent", 1}, {"date_read", nullptr}, {"date_delivered", nullptr}}, Status::sent, std::nullopt},
      {"not sent", {{"is_sent", 0}}, Status::unknown, "delivery_unconfirmed"},
      {"error wins",
       {{"is_sent", 1}, {"is_delivered", 1}, {"date_read", 5}, {"error", 22}},
       Status::failed,
       "messages_error_22"},
      {"error unsent", {{"is_sent", 0}, {"error", 1}}, Status::failed, "messages_error_1"},
      {"largest error number", {{"error", 65'535}}, Status::failed, "messages_error_65535"},
      {"error too large", {{"error", 70'000}}, Status::failed, "messages_send_failed"},
      {"negative error", {{"error", -3}}, Status::failed, "messages_send_failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Columns columns = c.columns;
    const std::string guid = "R-" + std::to_string(++n);
    columns.emplace_back("guid", guid);
    columns.emplace_back("is_from_me", 1);
    // Every row is stored with service "SMS", which the receipt reports as "sms".
    columns.emplace_back("service", "SMS");
    db.message(chat, columns);
    // A fresh reader is opened for each case, after that case's row is written.
    EXPECT_EQ(Messages::open_file(db.path()).receipt(guid), make(c.status, guid, "sms", c.error)) << c.name;
  }
}

TEST(MessageReceipt, FlagsAndSenderAreChecked) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  struct Case {
    Columns columns;
    std::string outcome;  // the error, or the observed sender ("-" for none)
  };
  // Flags outside 0 and 1 and negative dates are invalid. When the sender and the flags are both
  // bad, the sender error is the one reported. A blank or NULL sender means no sender, and valid
  // senders come back exactly as stored.
  const Case cases[] = {
      {{{"is_delivered", 2}}, "Messages receipt flags are invalid"},
      {{{"is_delivered", -1}}, "Messages receipt flags are invalid"},
      {{{"date_read", -1}}, "Messages receipt flags are invalid"},
      {{{"date_delivered", -1}}, "Messages receipt flags are invalid"},
      {{{"is_sent", 2}}, "Messages receipt flags are invalid"},
      {{{"destination_caller_id", "Bob"}}, "Messages receipt sender is invalid"},
      {{{"destination_caller_id", "Bob"}, {"is_delivered", 2}}, "Messages receipt sender is invalid"},
      {{{"destination_caller_id", "x@vtext.com"}}, "Messages receipt sender is invalid"},
      {{{"destination_caller_id", "   "}}, "-"},
      {{{"destination_caller_id", nullptr}}, "-"},
      {{{"destination_caller_id", "+1 (555) 000-1111"}}, "+1 (555) 000-1111"},
      {{{"destination_caller_id", "Me@iCloud.com"}}, "Me@iCloud.com"},
  };
  int n = 0;
  // One reader serves every case, and it still finds rows written after it was opened.
  auto messages = Messages::open_file(db.path());
  for (const Case& c : cases) {
    const std::string guid = "F-" + std::to_string(++n);
    Columns columns = outgoing(c.columns);
    columns.emplace_back("guid", guid);
    db.message(chat, columns);
    std::string outcome;
    try {
      const auto receipt = messages.receipt(guid);
      // Every row here is outgoing and present, so a receipt is expected and is dereferenced
      // directly.
      outcome = receipt->observed_sender.value_or("-");
    } catch (const tidewick::Error& error) {
      outcome = error.message();
    }
    EXPECT_EQ(outcome, c.outcome) << guid;
  }
}

TEST(MessageReceipt, OnlyOutgoingRowsAndAPresentGuid) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  db.message(chat, {{"guid", "IN"}});
  auto messages = Messages::open_file(db.path());
  // An incoming row and an unknown GUID both give no receipt rather than an error.
  EXPECT_EQ(messages.receipt("IN"), std::nullopt);
  EXPECT_EQ(messages.receipt("NOWHERE"), std::nullopt);
  // A blank or empty GUID is an error, not an empty result.
  EXPECT_EQ(message_of([&] { messages.receipt(" \t"); }), "Messages receipt GUID is missing");
  EXPECT_EQ(message_of([&] { messages.receipt(""); }), "Messages receipt GUID is missing");
}

TEST(MessageReceipt, OlderDatabasesWithoutReceiptColumnsStillYieldReceipts) {
  // Runs once with only date_read missing and once with every receipt column missing; both ways a
  // sent row reads as sent and an unsent row as unknown.
  for (const std::vector<std::string>& missing : {std::vector<std::string>{"date_read"}, testkit::kReceiptColumns}) {
    testkit::MessagesDbOptions options;
    options.missing_columns = missing;
    MessagesDb db(options);
    const Chat chat = db.direct_chat("+15550001111");
    db.message(chat, outgoing({{"guid", "A"}}));
    db.message(chat, {{"guid", "B"}, {"is_from_me", 1}});
    auto messages = Messages::open_file(db.path());
    // The size of the missing-column list tells which pass failed.
    EXPECT_EQ(messages.receipt("A"), make(Status::sent, "A")) << missing.size();
    EXPECT_EQ(messages.receipt("B"), make(Status::unknown, "B", "imessage", "delivery_unconfirmed"));
  }
  testkit::MessagesDbOptions options;
  options.missing_columns = {"date_read"};
  MessagesDb db(options);
  // With only date_read missing, the delivered flag and the sender are still read.
  db.message(db.direct_chat("+15550001111"),
             outgoing({{"guid", "D"}, {"is_delivered", 1}, {"destination_caller_id", "+15559990000"}}));
  EXPECT_EQ(Messages::open_file(db.path()).receipt("D"),
            make(Status::delivered, "D", "imessage", std::nullopt, "+15559990000"));
}

TEST(SendingAddress, PhoneNumbersAndPersonalAddressesAreValid) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A phone number allows 6 to 15 digits with separators, and a plus only in first place.
  // Addresses are trimmed at the ends, while a phone number with a leading space is not.
  const Case cases[] = {
      {"+1 (555) 123-4567", true},
      {"555-1234", true},
      {"1.555.123.4567", true},
      {"123456789012345", true},
      {"1234567890123456", false},  // sixteen digits
      {"12345", false},
      {"555+1234", false},
      {"++15551234567", false},
      {" +15551234567", false},  // not trimmed: the plus is no longer first
      {"+1 555 123 4567 x", false},
      {"me@example.com", true},
      {" Me@Example.com ", true},
      {"me@vtext.com", false},
      {"me@example", false},
      {"user1234567@example.com", true},
      {"12345@67", false},
      {"", false},
      {"Bob", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sender::valid_address(c.text), c.valid) << c.text;
}

// ---- finding the row a send produced ----

TEST(SentPartReceipt, MatchesByTextAfterTheBaseline) {
  MessagesDb db;
  const Chat chat = db.direct_chat("Pat@Example.com");
  const Chat other = db.direct_chat("+15550002222");
  // The baseline is OLD's row id, and only rows after it are searched.
  const std::int64_t before = db.message(chat, outgoing({{"guid", "OLD"}, {"text", "hello"}}));
  db.message(chat, {{"guid", "INCOMING"}, {"text", "hello"}});
  db.message(other, outgoing({{"guid", "OTHER"}, {"text", "hello"}}));
  db.message(chat, outgoing({{"guid", "NEW"},
                             {"text", nullptr},
                             {"attributedBody", Value::blob(testkit::attributed_body("  hello \n"))}}));
  db.message(chat, outgoing({{"guid", "DIFFERENT"}, {"text", "goodbye"}}));
  auto messages = Messages::open_file(db.path());

  // The recipient matches regardless of letter case, and the archived "  hello \n" matches "
  // hello" once surrounding whitespace is trimmed. INCOMING, which is not outgoing, and OTHER,
  // which is in another chat, are passed over.
  const auto found = messages.sent_part_receipt("pat@example.COM", " hello", std::nullopt, before);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->guid, "NEW");
  // A baseline above every row leaves nothing to match.
  EXPECT_EQ(messages.sent_part_receipt("Pat@Example.com", "hello", std::nullopt, before + 10), std::nullopt);
  EXPECT_EQ(messages.sent_part_receipt("Pat@Example.com", "nothing like it", std::nullopt, before), std::nullopt);
  // An empty text with no staged file is reported as ambiguous, not as absent.
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("Pat@Example.com", "", std::nullopt, before); }),
            "Messages receipt is ambiguous");
  // With a baseline of 0, OLD and NEW both match "hello", so the search can't choose between them.
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("Pat@Example.com", "hello", std::nullopt, 0); }),
            "Messages receipt is ambiguous");
}

TEST(SentPartReceipt, StagedFilesTellEqualTextsApart) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  // Both rows hold only the object replacement character, so their texts are equal and only the
  // attachments can tell them apart.
  const std::int64_t a = db.message(chat, outgoing({{"guid", "A"}, {"text", "\uFFFC"}}));
  const std::int64_t b = db.message(chat, outgoing({{"guid", "B"}, {"text", "\uFFFC"}}));
  db.attachment(a, "~/Library/Messages/Attachments/aa/00/X/photo-1.jpg");
  db.attachment(b, "~/Library/Messages/Attachments/bb/01/Y/photo-2.jpg");
  auto messages = Messages::open_file(db.path());
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("+15550001111", "", std::nullopt, 0); }),
            "Messages receipt is ambiguous");
  // The staged file's final name, photo-2.jpg, picks B, whose attachment has the same name.
  const auto found = messages.sent_part_receipt("+15550001111", "", "/tmp/staging/photo-2.jpg", 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->guid, "B");
  // A staged name that neither attachment has gives no match.
  EXPECT_EQ(messages.sent_part_receipt("+15550001111", "", "/tmp/staging/photo-3.jpg", 0), std::nullopt);
}

TEST(SentPartReceipt, GroupChatsNeverMatch) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  db.message(group, outgoing({{"guid", "G"}, {"text", "hello all"}}));
  auto messages = Messages::open_file(db.path());
  // Group chats are refused by all three look-ups, even though the text and identifier match.
  EXPECT_EQ(messages.sent_part_receipt(group.identifier, "hello all", std::nullopt, 0), std::nullopt);
  EXPECT_FALSE(messages.verify_sent_part("G", 0, group.identifier, "hello all", std::nullopt));
  EXPECT_EQ(messages.last_outgoing_sender(group.guid), std::nullopt);
}

TEST(SentPartReceipt, SearchStopsAfterOneHundredRows) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  // Exactly 100 outgoing rows; at this count the search still returns a match.
  for (int i = 0; i < 100; ++i) db.message(chat, outgoing({{"text", "m" + std::to_string(i)}}));
  auto messages = Messages::open_file(db.path());
  const auto last = messages.sent_part_receipt("+15550001111", "m99", std::nullopt, 0);
  ASSERT_TRUE(last.has_value());
  // A 101st row makes the search throw, even though "m0" is there.
  db.message(chat, outgoing({{"text", "one too many"}}));
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("+15550001111", "m0", std::nullopt, 0); }),
            "Messages receipt search exceeded its row limit");
}

TEST(SentPartReceipt, UndecodableTextEndsTheSearch) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  db.message(chat, outgoing({{"text", nullptr}, {"attributedBody", Value::blob("\x01")}}));
  auto messages = Messages::open_file(db.path());
  // An undecodable body ends the search with the decoder's error code instead of being skipped.
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("+15550001111", "hi", std::nullopt, 0); }),
            "unsupported_text_encoding");
}

TEST(StagedFile, FinalPathComponentsAreCompared) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  const std::int64_t one = db.message(chat, {{"guid", "ONE"}});
  db.attachment(one, "~/Library/Messages/Attachments/1/IMG_0001.HEIC");
  const std::int64_t two = db.message(chat, {{"guid", "TWO"}});
  db.attachment(two, "a/IMG_0001.HEIC");
  db.attachment(two, "b/IMG_0001.HEIC");
  db.attachment(db.message(chat, {{"guid", "NULLNAME"}}), nullptr);
  db.message(chat, {{"guid", "NONE"}});
  db.attachment(db.message(chat, {{"guid", "DIR"}}), "~/Library/Messages/Attachments/1/");
  struct Case {
    const char* guid;
    const char* staged;
    bool match;
  };
  // Names are compared exactly, so letter case matters. A message with two attachments of the same
  // name does not match, and neither do a NULL name, no attachment or an unknown GUID. The
  // directory path with a trailing slash matches both "/tmp/1" and "/tmp/1/.".
  const Case cases[] = {
      {"ONE", "/tmp/x/IMG_0001.HEIC", true},
      {"ONE", "IMG_0001.HEIC", true},
      {"ONE", "/tmp/x/IMG_0001.heic", false},
      {"ONE", "/", false},
      {"ONE", "..", false},
      {"TWO", "/tmp/IMG_0001.HEIC", false},
      {"NULLNAME", "/tmp/IMG_0001.HEIC", false},
      {"NONE", "/tmp/IMG_0001.HEIC", false},
      {"DIR", "/tmp/1", true},
      {"DIR", "/tmp/1/.", true},
      {"MISSING", "/tmp/IMG_0001.HEIC", false},
  };
  auto messages = Messages::open_file(db.path());
  for (const Case& c : cases)
    EXPECT_EQ(messages.matches_staged_file(c.guid, c.staged), c.match) << c.guid << " " << c.staged;
}

TEST(VerifySentPart, TheReportedGuidMustBeTheMessageAskedFor) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  const Chat other = db.direct_chat("+15550002222");
  const std::int64_t baseline = db.message(chat, outgoing({{"guid", "BEFORE"}, {"text", "hi"}}));
  db.message(chat, outgoing({{"guid", "SENT"}, {"text", " hi "}}));
  db.message(other, outgoing({{"guid", "ELSEWHERE"}, {"text", "hi"}}));
  const std::int64_t photo = db.message(chat, outgoing({{"guid", "PHOTO"}, {"text", "\uFFFC"}}));
  db.attachment(photo, "~/Library/Messages/Attachments/x/pic.png");
  auto messages = Messages::open_file(db.path());

  // The reported GUID must be the row that the same search would find: " hi " matches "hi" after
  // the baseline.
  EXPECT_TRUE(messages.verify_sent_part("SENT", baseline, "+15550001111", "hi", std::nullopt));
  EXPECT_FALSE(messages.verify_sent_part("SENT", baseline, "+15550001111", "hello", std::nullopt));
  // The baseline row itself is excluded, as are a row in another chat and a GUID that doesn't
  // exist.
  EXPECT_FALSE(messages.verify_sent_part("BEFORE", baseline, "+15550001111", "hi", std::nullopt));
  EXPECT_FALSE(messages.verify_sent_part("ELSEWHERE", baseline, "+15550001111", "hi", std::nullopt));
  EXPECT_FALSE(messages.verify_sent_part("UNKNOWN", baseline, "+15550001111", "hi", std::nullopt));
  EXPECT_TRUE(messages.verify_sent_part("PHOTO", baseline, "+15550001111", "", "/staging/pic.png"));
  EXPECT_FALSE(messages.verify_sent_part("PHOTO", baseline, "+15550001111", "", "/staging/other.png"));

  // A second message with the same text makes the search ambiguous.
  db.message(chat, outgoing({{"guid", "AGAIN"}, {"text", "hi"}}));
  // Once a second match exists, verification throws rather than returning false.
  EXPECT_EQ(message_of([&] { messages.verify_sent_part("SENT", baseline, "+15550001111", "hi", std::nullopt); }),
            "Messages receipt is ambiguous");
}

TEST(LastOutgoingSender, TheNewestSuccessfulSendOfADirectChat) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  // Dates rise with each row; the failed, unsent and incoming rows come later but are all passed
  // over, so the 200 row's sender wins.
  db.message(chat, outgoing({{"destination_caller_id", "old@example.com"}, {"date", 100}}));
  db.message(chat, outgoing({{"destination_caller_id", "+15559990000"}, {"date", 200}}));
  db.message(chat, outgoing({{"destination_caller_id", "failed@example.com"}, {"date", 300}, {"error", 4}}));
  db.message(chat,
             {{"is_from_me", 1}, {"is_sent", 0}, {"destination_caller_id", "pending@example.com"}, {"date", 400}});
  db.message(chat, {{"destination_caller_id", "incoming@example.com"}, {"date", 500}});
  const Chat quiet = db.direct_chat("+15550002222");
  db.message(quiet, outgoing({{"destination_caller_id", nullptr}}));
  const Chat bad = db.direct_chat("+15550003333");
  db.message(bad, outgoing({{"destination_caller_id", "not an address"}}));
  auto messages = Messages::open_file(db.path());
  // The newest successful outgoing row of the chat supplies the sender.
  EXPECT_EQ(messages.last_outgoing_sender(chat.guid), "+15559990000");
  EXPECT_EQ(messages.last_outgoing_sender(quiet.guid), std::nullopt);
  // An unknown chat GUID gives no sender instead of failing.
  EXPECT_EQ(messages.last_outgoing_sender("iMessage;-;+19999999999"), std::nullopt);
  // An invalid stored sender is an error, not an absent sender.
  EXPECT_EQ(message_of([&] { messages.last_outgoing_sender(bad.guid); }), "Messages receipt sender is invalid");
}
