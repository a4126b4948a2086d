// Receipts of sent messages: read from the Messages database, written and read
// as JSON, advanced, and validated as batch results.
#include <gtest/gtest.h>

#include <functional>

#include "agent/src/messages/messages.hpp"
#include "agent/src/run/batch.hpp"
#include "agent/src/run/receipts.hpp"
#include "agent/src/run/runtime.hpp"
#include "agent/src/run/sender.hpp"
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

// Fields go in the order status, guid, service, error, observed sender.
Receipt make(Status status, std::optional<std::string> guid, std::string service = "imessage",
             std::optional<std::string> error = std::nullopt, std::optional<std::string> sender = std::nullopt) {
  return Receipt{status, std::move(guid), std::move(service), std::move(error), std::move(sender)};
}

Columns outgoing(Columns more) {
  // Prepends the flags of a sent outgoing row. Columns from `more` follow them.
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
  // Rules are applied in order. A non-zero error means failed, named messages_error_N for 0 to
  // 65535 and messages_send_failed otherwise. Next, a read date above 0 means read. Then the
  // delivered flag or a delivery date means delivered, then is_sent means sent, and anything else
  // is unknown with delivery_unconfirmed.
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
    // Each case gets its own GUID (R-1, R-2, …), so all rows share one database.
    const std::string guid = "R-" + std::to_string(++n);
    columns.emplace_back("guid", guid);
    columns.emplace_back("is_from_me", 1);
    // Service "SMS" is expected back as "sms".
    columns.emplace_back("service", "SMS");
    db.message(chat, columns);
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
  // Flags must be 0 or 1 and dates must not be negative. The sender is checked before the flags:
  // when both are bad, the sender error wins. A blank or null sender is "-", and a valid address
  // comes back exactly as written.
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
  // The reader is opened before the rows are inserted, yet it finds each of them.
  auto messages = Messages::open_file(db.path());
  for (const Case& c : cases) {
    const std::string guid = "F-" + std::to_string(++n);
    Columns columns = outgoing(c.columns);
    columns.emplace_back("guid", guid);
    db.message(chat, columns);
    std::string outcome;
    try {
      const auto receipt = messages.receipt(guid);
      // Reads the observed sender, or "-" when there is none. The receipt is expected to exist
      // here.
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
  // A row without is_from_me is incoming and gives no receipt, the same result as an unknown GUID.
  db.message(chat, {{"guid", "IN"}});
  auto messages = Messages::open_file(db.path());
  EXPECT_EQ(messages.receipt("IN"), std::nullopt);
  EXPECT_EQ(messages.receipt("NOWHERE"), std::nullopt);
  // A blank or whitespace-only GUID throws instead of returning nothing.
  EXPECT_EQ(message_of([&] { messages.receipt(" \t"); }), "Messages receipt GUID is missing");
  EXPECT_EQ(message_of([&] { messages.receipt(""); }), "Messages receipt GUID is missing");
}

TEST(MessageReceipt, OlderDatabasesWithoutReceiptColumnsStillYieldReceipts) {
  // The first variant drops only date_read. The second drops every column listed in
  // kReceiptColumns.
  for (const std::vector<std::string>& missing : {std::vector<std::string>{"date_read"}, testkit::kReceiptColumns}) {
    testkit::MessagesDbOptions options;
    options.missing_columns = missing;
    MessagesDb db(options);
    const Chat chat = db.direct_chat("+15550001111");
    db.message(chat, outgoing({{"guid", "A"}}));
    db.message(chat, {{"guid", "B"}, {"is_from_me", 1}});
    auto messages = Messages::open_file(db.path());
    EXPECT_EQ(messages.receipt("A"), make(Status::sent, "A")) << missing.size();
    // Without the receipt columns, an outgoing row that is not sent still reads as unknown with
    // delivery_unconfirmed.
    EXPECT_EQ(messages.receipt("B"), make(Status::unknown, "B", "imessage", "delivery_unconfirmed"));
  }
  testkit::MessagesDbOptions options;
  options.missing_columns = {"date_read"};
  MessagesDb db(options);
  db.message(db.direct_chat("+15550001111"),
             outgoing({{"guid", "D"}, {"is_delivered", 1}, {"destination_caller_id", "+15559990000"}}));
  // With date_read missing, the delivered flag and the sender still come through.
  EXPECT_EQ(Messages::open_file(db.path()).receipt("D"),
            make(Status::delivered, "D", "imessage", std::nullopt, "+15559990000"));
}

TEST(SendingAddress, PhoneNumbersAndPersonalAddressesAreValid) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Phone numbers may use spaces, brackets, dashes and dots, with at most one plus and only as the
  // first character. Fifteen digits pass and sixteen fail, and five digits fail. An address needs
  // a dotted domain, and vtext.com is refused. Spaces around an address are accepted, but a
  // leading space makes a phone number invalid.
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
  // db.message returns the new row's id, which serves as the search baseline.
  const std::int64_t before = db.message(chat, outgoing({{"guid", "OLD"}, {"text", "hello"}}));
  db.message(chat, {{"guid", "INCOMING"}, {"text", "hello"}});
  db.message(other, outgoing({{"guid", "OTHER"}, {"text", "hello"}}));
  // NEW has no text column, so its text comes from attributedBody. Surrounding whitespace on both
  // sides is ignored when comparing.
  db.message(chat, outgoing({{"guid", "NEW"},
                             {"text", nullptr},
                             {"attributedBody", Value::blob(testkit::attributed_body("  hello \n"))}}));
  db.message(chat, outgoing({{"guid", "DIFFERENT"}, {"text", "goodbye"}}));
  auto messages = Messages::open_file(db.path());

  // The recipient is matched without regard to case. Only outgoing rows of this chat after the
  // baseline count, so OLD, INCOMING and OTHER are all excluded.
  const auto found = messages.sent_part_receipt("pat@example.COM", " hello", std::nullopt, before);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->guid, "NEW");
  // A baseline past every row leaves nothing to match.
  EXPECT_EQ(messages.sent_part_receipt("Pat@Example.com", "hello", std::nullopt, before + 10), std::nullopt);
  EXPECT_EQ(messages.sent_part_receipt("Pat@Example.com", "nothing like it", std::nullopt, before), std::nullopt);
  // Empty text with no staged file matches more than one row, so it throws instead of guessing.
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("Pat@Example.com", "", std::nullopt, before); }),
            "Messages receipt is ambiguous");
  // From baseline 0 both OLD and NEW say "hello", which makes the result ambiguous.
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("Pat@Example.com", "hello", std::nullopt, 0); }),
            "Messages receipt is ambiguous");
}

TEST(SentPartReceipt, StagedFilesTellEqualTextsApart) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  // Both rows carry U+FFFC, the object replacement character, as their text, so text alone cannot
  // tell them apart.
  const std::int64_t a = db.message(chat, outgoing({{"guid", "A"}, {"text", "\uFFFC"}}));
  const std::int64_t b = db.message(chat, outgoing({{"guid", "B"}, {"text", "\uFFFC"}}));
  db.attachment(a, "~/Library/Messages/Attachments/aa/00/X/photo-1.jpg");
  db.attachment(b, "~/Library/Messages/Attachments/bb/01/Y/photo-2.jpg");
  auto messages = Messages::open_file(db.path());
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("+15550001111", "", std::nullopt, 0); }),
            "Messages receipt is ambiguous");
  // Only the file name of the staged path is compared with each row's attachment, which selects B.
  const auto found = messages.sent_part_receipt("+15550001111", "", "/tmp/staging/photo-2.jpg", 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->guid, "B");
  EXPECT_EQ(messages.sent_part_receipt("+15550001111", "", "/tmp/staging/photo-3.jpg", 0), std::nullopt);
}

TEST(SentPartReceipt, GroupChatsNeverMatch) {
  MessagesDb db;
  const Chat group = db.group_chat({"+15550001111", "+15550002222"});
  db.message(group, outgoing({{"guid", "G"}, {"text", "hello all"}}));
  auto messages = Messages::open_file(db.path());
  // A group chat never matches a search, never passes verification, and has no last sender.
  EXPECT_EQ(messages.sent_part_receipt(group.identifier, "hello all", std::nullopt, 0), std::nullopt);
  EXPECT_FALSE(messages.verify_sent_part("G", 0, group.identifier, "hello all", std::nullopt));
  EXPECT_EQ(messages.last_outgoing_sender(group.guid), std::nullopt);
}

TEST(SentPartReceipt, SearchStopsAfterOneHundredRows) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  // 100 outgoing rows after baseline 0 can still be searched.
  for (int i = 0; i < 100; ++i) db.message(chat, outgoing({{"text", "m" + std::to_string(i)}}));
  auto messages = Messages::open_file(db.path());
  const auto last = messages.sent_part_receipt("+15550001111", "m99", std::nullopt, 0);
  ASSERT_TRUE(last.has_value());
  db.message(chat, outgoing({{"text", "one too many"}}));
  // After a 101st row the search throws instead of returning a result.
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("+15550001111", "m0", std::nullopt, 0); }),
            "Messages receipt search exceeded its row limit");
}

TEST(SentPartReceipt, UndecodableTextEndsTheSearch) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  // A body that the reader cannot decode stops the search with that error instead of the row being
  // skipped.
  db.message(chat, outgoing({{"text", nullptr}, {"attributedBody", Value::blob("\x01")}}));
  auto messages = Messages::open_file(db.path());
  EXPECT_EQ(message_of([&] { messages.sent_part_receipt("+15550001111", "hi", std::nullopt, 0); }),
            "unsupported_text_encoding");
}

TEST(StagedFile, FinalPathComponentsAreCompared) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
  const std::int64_t one = db.message(chat, {{"guid", "ONE"}});
  db.attachment(one, "~/Library/Messages/Attachments/1/IMG_0001.HEIC");
  const std::int64_t two = db.message(chat, {{"guid", "TWO"}});
  // TWO has two attachments with the same file name. Test case TWO below expects no match.
  db.attachment(two, "a/IMG_0001.HEIC");
  db.attachment(two, "b/IMG_0001.HEIC");
  // A null filename.
  db.attachment(db.message(chat, {{"guid", "NULLNAME"}}), nullptr);
  db.message(chat, {{"guid", "NONE"}});
  db.attachment(db.message(chat, {{"guid", "DIR"}}), "~/Library/Messages/Attachments/1/");
  struct Case {
    const char* guid;
    const char* staged;
    bool match;
  };
  // The comparison is of final path components and is case-sensitive. "/" and ".." never match. A
  // trailing "/" or "/." is ignored, so DIR's ".../1/" matches "/tmp/1". NULLNAME and NONE never
  // match, and neither does an unknown GUID.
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

  // True only when the search after the baseline finds exactly the GUID asked for. The search
  // ignores surrounding spaces, so " hi " matches "hi".
  EXPECT_TRUE(messages.verify_sent_part("SENT", baseline, "+15550001111", "hi", std::nullopt));
  EXPECT_FALSE(messages.verify_sent_part("SENT", baseline, "+15550001111", "hello", std::nullopt));
  // BEFORE is the baseline row itself, so the search finds SENT instead and verification fails.
  EXPECT_FALSE(messages.verify_sent_part("BEFORE", baseline, "+15550001111", "hi", std::nullopt));
  EXPECT_FALSE(messages.verify_sent_part("ELSEWHERE", baseline, "+15550001111", "hi", std::nullopt));
  EXPECT_FALSE(messages.verify_sent_part("UNKNOWN", baseline, "+15550001111", "hi", std::nullopt));
  // With empty text, the staged file name picks out PHOTO.
  EXPECT_TRUE(messages.verify_sent_part("PHOTO", baseline, "+15550001111", "", "/staging/pic.png"));
  EXPECT_FALSE(messages.verify_sent_part("PHOTO", baseline, "+15550001111", "", "/staging/other.png"));

  // A second message with the same text makes the search ambiguous.
  db.message(chat, outgoing({{"guid", "AGAIN"}, {"text", "hi"}}));
  // An ambiguous search makes verification throw instead of returning false.
  EXPECT_EQ(message_of([&] { messages.verify_sent_part("SENT", baseline, "+15550001111", "hi", std::nullopt); }),
            "Messages receipt is ambiguous");
}

TEST(LastOutgoingSender, TheNewestSuccessfulSendOfADirectChat) {
  MessagesDb db;
  const Chat chat = db.direct_chat("+15550001111");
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
  // The newest row by date is taken from outgoing, sent, error-free rows. Rows at dates 300
  // (error), 400 (unsent) and 500 (incoming) are skipped, which leaves date 200.
  EXPECT_EQ(messages.last_outgoing_sender(chat.guid), "+15559990000");
  EXPECT_EQ(messages.last_outgoing_sender(quiet.guid), std::nullopt);
  // A chat GUID that is not in the database gives nothing.
  EXPECT_EQ(messages.last_outgoing_sender("iMessage;-;+19999999999"), std::nullopt);
  // A stored sender that is not a valid address throws instead of being skipped.
  EXPECT_EQ(message_of([&] { messages.last_outgoing_sender(bad.guid); }), "Messages receipt sender is invalid");
}

// ---- JSON forms ----

TEST(ReceiptJson, WritesAllFiveKeysInAscendingOrder) {
  // A default receipt is not_sent with no GUID and service "unknown". Null fields are still
  // written, and keys come out sorted.
  EXPECT_EQ(tidewick::compact(Receipt{}.to_json()),
            R"({"error":null,"guid":null,"observedSender":null,"service":"unknown","status":"not_sent"})");
  const Receipt full = make(Status::failed, "G", "sms", "messages_error_22", "+15550001111");
  EXPECT_EQ(
      tidewick::compact(full.to_json()),
      R"({"error":"messages_error_22","guid":"G","observedSender":"+15550001111","service":"sms","status":"failed"})");
  // Writing and then reading gives back the same receipt.
  EXPECT_EQ(Receipt::from_json(full.to_json()), full);
}

TEST(ReceiptJson, ReadsObjectsAndArraysAndRefusesOtherShapes) {
  // Unknown keys in the object form are ignored, and a missing guid reads as none.
  EXPECT_EQ(Receipt::from_json(tidewick::parse_json(R"({"status":"sent","service":"sms","extra":[1]})")),
            make(Status::sent, std::nullopt, "sms"));
  // The array form is positional, with exactly five elements in field order.
  EXPECT_EQ(Receipt::from_json(tidewick::parse_json(R"(["read","G","imessage",null,"me@example.com"])")),
            make(Status::read, "G", "imessage", std::nullopt, "me@example.com"));
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"status":"sent"})", "missing field `service`"},
      {R"({"service":"sms"})", "missing field `status`"},
      {R"({"status":"lost","service":"sms"})",
       "unknown variant `lost`, expected one of `not_sent`, `sent`, `delivered`, `read`, `failed`, `unknown`"},
      {R"({"status":"sent","service":7})", "invalid type: number, expected a string for `service`"},
      {R"({"status":"sent","service":"sms","guid":5})", "\"guid\" must be a string or null"},
      {R"(["sent","G","sms",null])", "invalid length 4, expected struct Receipt with 5 elements"},
      {R"("sent")", "invalid type: string, expected struct Receipt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { Receipt::from_json(tidewick::parse_json(c.json)); }), c.error) << c.json;
  }
}

TEST(AdvanceReceipt, StatusNeverMovesBackAndIdentityNeverChanges) {
  struct Case {
    Receipt stored;
    Receipt fresh;
    std::string outcome;  // the kept status or the error
  };
  // Read and delivered followed by failed are conflicts, while failed followed by read keeps
  // failed. A GUID that appears, disappears or changes is refused.
  const Case cases[] = {
      {make(Status::sent, "G"), make(Status::unknown, "G"), "sent"},
      {make(Status::sent, "G"), make(Status::failed, "G", "imessage", "messages_error_4"), "failed"},
      {make(Status::read, "G"), make(Status::failed, "G"), "Messages receipt has conflicting evidence"},
      {make(Status::delivered, "G"), make(Status::failed, "G"), "Messages receipt has conflicting evidence"},
      {make(Status::failed, "G"), make(Status::read, "G"), "failed"},
      {make(Status::unknown, "G"), make(Status::sent, "G"), "sent"},
      {make(Status::not_sent, std::nullopt), make(Status::unknown, std::nullopt), "unknown"},
      {make(Status::sent, "G"), make(Status::sent, "H"), "Messages receipt identity changed"},
      {make(Status::sent, "G"), make(Status::sent, std::nullopt), "Messages receipt identity changed"},
      {make(Status::not_sent, std::nullopt), make(Status::sent, "G"), "Messages receipt identity changed"},
  };
  for (const Case& c : cases) {
    std::string outcome;
    try {
      // The outcome is the advanced status name, or the message from the error that was thrown.
      outcome = receipts::name(runtime::advance_receipt(c.stored, c.fresh).status);
    } catch (const tidewick::Error& error) {
      outcome = error.message();
    }
    EXPECT_EQ(outcome, c.outcome) << receipts::name(c.stored.status) << " -> " << receipts::name(c.fresh.status);
  }
  // At equal status the fresh details win; a lower fresh status keeps the stored receipt whole.
  const Receipt fresh = make(Status::delivered, "G", "sms", std::nullopt, "+15550001111");
  // At equal status the fresh service and sender replace the stored ones.
  EXPECT_EQ(runtime::advance_receipt(make(Status::delivered, "G"), fresh), fresh);
  const Receipt stored = make(Status::read, "G", "imessage", std::nullopt, "me@example.com");
  // A lower fresh status returns the stored receipt unchanged.
  EXPECT_EQ(runtime::advance_receipt(stored, make(Status::sent, "G", "sms")), stored);
}

TEST(InFlight, OnlyRowsThatMayStillChange) {
  struct Case {
    Status status;
    bool with_guid;
    bool in_flight;
  };
  // With a GUID, sent, delivered and unknown are still in flight, while read and failed are final.
  // Without a GUID nothing is in flight.
  const Case cases[] = {
      {Status::sent, true, true},      {Status::delivered, true, true}, {Status::unknown, true, true},
      {Status::read, true, false},     {Status::failed, true, false},   {Status::not_sent, false, false},
      {Status::unknown, false, false}, {Status::sent, false, false},
  };
  for (const Case& c : cases) {
    const Receipt receipt = make(c.status, c.with_guid ? std::optional<std::string>("G") : std::nullopt);
    EXPECT_EQ(receipts::in_flight(receipt), c.in_flight) << receipts::name(c.status) << c.with_guid;
    // The first part is read and therefore final, so the batch's answer follows its second part.
    batch::BatchReceipt batch{2, {{0, "text", make(Status::read, "T")}, {1, "attachment", receipt}}};
    EXPECT_EQ(batch::in_flight(batch), c.in_flight) << receipts::name(c.status) << c.with_guid;
  }
}

// ---- batch receipts and parts ----

TEST(BatchReceipt, WritesPartsBeforeVersionWithSortedKeys) {
  // Receipt{} gives an attachment part that is not_sent, has no GUID and has service "unknown".
  const batch::BatchReceipt receipt{2, {{0, "text", make(Status::sent, "A")}, {1, "attachment", Receipt{}}}};
  EXPECT_EQ(
      tidewick::compact(receipt.to_json()),
      R"({"parts":[{"error":null,"guid":"A","index":0,"kind":"text","observedSender":null,"service":"imessage","status":"sent"},)"
      R"({"error":null,"guid":null,"index":1,"kind":"attachment","observedSender":null,"service":"unknown","status":"not_sent"}],"receiptVersion":2})");
  // Parsing the written form gives back the same batch.
  EXPECT_EQ(batch::BatchReceipt::parse(receipt.to_json()), receipt);
}

TEST(BatchReceipt, ParseValidatesStoredResults) {
  // The guid key is omitted when guid is null.
  const auto part = [](int index, const char* kind, const char* status, const char* guid) {
    Json item = {{"index", index}, {"kind", kind}, {"status", status}, {"service", "imessage"}};
    if (guid != nullptr) item["guid"] = guid;
    return item;
  };
  const auto batch_of = [](Json parts, int version = 2) {
    return Json{{"receiptVersion", version}, {"parts", std::move(parts)}};
  };
  struct Case {
    const char* name;
    Json value;
    std::string outcome;  // "ok" or the error
  };
  // The version must be exactly 2. An empty part list and a seven-part list are both refused. Only
  // the first part may be text. Each index must equal its position. Kind is checked before the
  // GUID. Sent and failed need a GUID, and not_sent must not have one. GUIDs must be unique and
  // non-blank, and they are compared exactly.
  const Case cases[] = {
      {"text then attachments", batch_of({part(0, "text", "sent", "A"), part(1, "attachment", "unknown", nullptr)}),
       "ok"},
      {"attachment first", batch_of({part(0, "attachment", "read", "A")}), "ok"},
      {"array form", Json::array({2, {part(0, "text", "not_sent", nullptr)}}), "ok"},
      {"version 3", batch_of({part(0, "text", "sent", "A")}, 3), "Invalid batch receipt"},
      {"no parts", batch_of(Json::array()), "Invalid batch receipt"},
      {"seven parts",
       batch_of({part(0, "text", "sent", "A"), part(1, "attachment", "sent", "B"), part(2, "attachment", "sent", "C"),
                 part(3, "attachment", "sent", "D"), part(4, "attachment", "sent", "E"),
                 part(5, "attachment", "sent", "F"), part(6, "attachment", "sent", "G")}),
       "Invalid batch receipt"},
      {"second part text", batch_of({part(0, "text", "sent", "A"), part(1, "text", "sent", "B")}),
       "Invalid batch part"},
      {"index out of place", batch_of({part(1, "text", "sent", "A")}), "Invalid batch part"},
      {"unknown kind", batch_of({part(0, "video", "sent", "A")}), "Invalid batch part"},
      {"kind checked before guid", batch_of({part(0, "video", "sent", nullptr)}), "Invalid batch part"},
      {"sent without guid", batch_of({part(0, "text", "sent", nullptr)}), "Receipt GUID missing"},
      {"failed without guid", batch_of({part(0, "text", "failed", nullptr)}), "Receipt GUID missing"},
      {"not sent with guid", batch_of({part(0, "text", "not_sent", "A")}), "Unsent part has a receipt"},
      {"unknown with guid", batch_of({part(0, "text", "unknown", "A")}), "ok"},
      {"repeated guid", batch_of({part(0, "text", "sent", "A"), part(1, "attachment", "sent", "A")}),
       "Duplicate or missing receipt GUID"},
      {"blank guid", batch_of({part(0, "text", "unknown", " ")}), "Duplicate or missing receipt GUID"},
      {"guids differing in spaces are distinct",
       batch_of({part(0, "text", "sent", "A"), part(1, "attachment", "sent", " A")}), "ok"},
      {"unknown top-level key", Json{{"receiptVersion", 2}, {"parts", Json::array()}, {"extra", 1}},
       "unknown field `extra`"},
      {"missing parts", Json{{"receiptVersion", 2}}, "missing field `parts`"},
      {"version out of range", batch_of({part(0, "text", "sent", "A")}, 258),
       "invalid value for `receiptVersion`, expected an integer from 0 to 255"},
  };
  for (const Case& c : cases) {
    std::string outcome = "ok";
    try {
      batch::BatchReceipt::parse(c.value);
    } catch (const tidewick::Error& error) {
      outcome = error.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // Unknown keys inside a part are ignored.
  Json extra = batch_of({part(0, "text", "sent", "A")});
  // An extra key inside a part does not stop parsing.
  extra["parts"][0]["note"] = "kept out";
  EXPECT_EQ(batch::BatchReceipt::parse(extra).parts.front().receipt.guid, "A");
}

TEST(BatchPart, ReadsExactlyTheKeysOfItsKind) {
  // Part fields are kind, body and url. The field that does not apply to the kind stays empty.
  EXPECT_EQ(batch::Part::from_json(tidewick::parse_json(R"({"kind":"text","body":"hi"})")),
            (batch::Part{batch::Part::Kind::text, "hi", ""}));
  EXPECT_EQ(batch::Part::from_json(tidewick::parse_json(R"({"url":"https://x/y.png","kind":"attachment"})")),
            (batch::Part{batch::Part::Kind::attachment, "", "https://x/y.png"}));
  struct Case {
    const char* json;
    const char* error;
  };
  // Text needs body and attachment needs url, and the other key is refused for each. Kind is
  // always required.
  const Case cases[] = {
      {R"({"kind":"text","body":"hi","url":"x"})", "unknown field `url`"},
      {R"({"kind":"attachment","url":"x","body":"hi"})", "unknown field `body`"},
      {R"({"kind":"text"})", "missing field `body`"},
      {R"({"kind":"attachment"})", "missing field `url`"},
      {R"({"body":"hi"})", "missing field `kind`"},
      {R"({"kind":"video","url":"x"})", "unknown variant `video`, expected `text` or `attachment`"},
      {R"({"kind":"text","body":1})", "invalid type: number, expected a string for `body`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { batch::Part::from_json(tidewick::parse_json(c.json)); }), c.error) << c.json;
  }
}
