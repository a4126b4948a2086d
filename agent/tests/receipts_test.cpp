// The receipt records as JSON: single receipts, batch receipts and their
// parts, and which of them are still in flight.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/src/batch_records.hpp"
#include "agent/src/receipts.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "testing/checks.hpp"

using receipts::Receipt;
using receipts::Status;
using testkit::message_of;
using tidewick::Json;

namespace {

// Fields go in the order status, guid, service, error, sender; service defaults to "imessage" and
// the rest to empty, so each case names only what it varies.
Receipt receipt_of(Status status, std::optional<std::string> guid, std::string service = "imessage",
                   std::optional<std::string> error = std::nullopt, std::optional<std::string> sender = std::nullopt) {
  return Receipt{status, std::move(guid), std::move(service), std::move(error), std::move(sender)};
}

}  // namespace

// ---- JSON forms ----

TEST(ReceiptJson, WritesAllFiveKeysInAscendingOrder) {
  // A default Receipt writes status not_sent and service "unknown", with the three optional fields
  // as explicit nulls, not left out.
  EXPECT_EQ(tidewick::compact(Receipt{}.to_json()),
            R"({"error":null,"guid":null,"observedSender":null,"service":"unknown","status":"not_sent"})");
  const Receipt full = receipt_of(Status::failed, "G", "sms", "messages_error_22", "+15550001111");
  EXPECT_EQ(
      tidewick::compact(full.to_json()),
      R"({"error":"messages_error_22","guid":"G","observedSender":"+15550001111","service":"sms","status":"failed"})");
  // Reading back what to_json wrote gives an equal Receipt.
  EXPECT_EQ(Receipt::from_json(full.to_json()), full);
}

TEST(ReceiptJson, ReadsObjectsAndArraysAndRefusesOtherShapes) {
  // The object form ignores unknown keys such as "extra" and reads absent guid, error and
  // observedSender as null.
  EXPECT_EQ(Receipt::from_json(tidewick::parse_json(R"({"status":"sent","service":"sms","extra":[1]})")),
            receipt_of(Status::sent, std::nullopt, "sms"));
  // The array form is positional, in the order status, guid, service, error, observedSender.
  EXPECT_EQ(Receipt::from_json(tidewick::parse_json(R"(["read","G","imessage",null,"me@example.com"])")),
            receipt_of(Status::read, "G", "imessage", std::nullopt, "me@example.com"));
  struct Case {
    const char* json;
    const char* error;
  };
  // Each input must fail with exactly this message: status and service are required, status must
  // be one of the six listed names, service and guid are type-checked, the array form needs
  // exactly five elements, and a bare string is refused.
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
    // message_of runs the lambda and returns the message it throws, so the comparison covers both
    // the failure and its wording.
    EXPECT_EQ(message_of([&] { Receipt::from_json(tidewick::parse_json(c.json)); }), c.error) << c.json;
  }
}

TEST(InFlight, OnlyRowsThatMayStillChange) {
  struct Case {
    Status status;
    bool with_guid;
    bool in_flight;
  };
  // A receipt is in flight only when it has a guid and its status is sent, delivered or unknown;
  // read and failed are final, and without a guid nothing is in flight, whatever the status.
  const Case cases[] = {
      {Status::sent, true, true},      {Status::delivered, true, true}, {Status::unknown, true, true},
      {Status::read, true, false},     {Status::failed, true, false},   {Status::not_sent, false, false},
      {Status::unknown, false, false}, {Status::sent, false, false},
  };
  for (const Case& c : cases) {
    const Receipt receipt = receipt_of(c.status, c.with_guid ? std::optional<std::string>("G") : std::nullopt);
    EXPECT_EQ(receipts::in_flight(receipt), c.in_flight) << receipts::name(c.status) << c.with_guid;
    // The case becomes the second part, behind a settled read part, so a batch is expected to be
    // in flight exactly when any one of its parts is.
    batch::BatchReceipt batch{2, {{0, "text", receipt_of(Status::read, "T")}, {1, "attachment", receipt}}};
    EXPECT_EQ(batch::in_flight(batch), c.in_flight) << receipts::name(c.status) << c.with_guid;
  }
}

// ---- batch receipts and parts ----

TEST(BatchReceipt, WritesPartsBeforeVersionWithSortedKeys) {
  // Each part writes its index and kind merged with the receipt's five keys, and "parts" sorts
  // ahead of "receiptVersion".
  const batch::BatchReceipt receipt{2, {{0, "text", receipt_of(Status::sent, "A")}, {1, "attachment", Receipt{}}}};
  EXPECT_EQ(
      tidewick::compact(receipt.to_json()),
      R"({"parts":[{"error":null,"guid":"A","index":0,"kind":"text","observedSender":null,"service":"imessage","status":"sent"},)"
      R"({"error":null,"guid":null,"index":1,"kind":"attachment","observedSender":null,"service":"unknown","status":"not_sent"}],"receiptVersion":2})");
  // parse accepts what to_json writes and rebuilds an equal batch.
  EXPECT_EQ(batch::BatchReceipt::parse(receipt.to_json()), receipt);
}

TEST(BatchReceipt, ParseValidatesStoredResults) {
  // When guid is null, the key is left out of the part entirely rather than written as null.
  const auto part = [](int index, const char* kind, const char* status, const char* guid) {
    Json item = {{"index", index}, {"kind", kind}, {"status", status}, {"service", "imessage"}};
    if (guid != nullptr) item["guid"] = guid;
    return item;
  };
  // receiptVersion defaults to 2, the only version the cases accept.
  const auto batch_of = [](Json parts, int version = 2) {
    return Json{{"receiptVersion", version}, {"parts", std::move(parts)}};
  };
  struct Case {
    const char* name;
    Json value;
    std::string outcome;  // "ok" or the error
  };
  // The cases set the rules: the version must be 2, and 258 fails the 0 to 255 integer range
  // first; the array form [version, parts] is accepted; empty and seven-part lists fail; each
  // index must equal its position; only the first part may be text; kind is checked before guid;
  // sent and failed need a guid, not_sent must have none, and unknown may have either; guids may
  // not repeat or be blank but are compared untrimmed; top-level keys are checked before the part
  // count.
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
    // The outcome stays "ok" unless parse throws, so each expected string is either "ok" or the
    // exact error.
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
  // Inside a part an extra key is ignored, while at the top level it fails.
  extra["parts"][0]["note"] = "kept out";
  EXPECT_EQ(batch::BatchReceipt::parse(extra).parts.front().receipt.guid, "A");
}

TEST(BatchPart, ReadsExactlyTheKeysOfItsKind) {
  // A text part reads only body and an attachment only url; the other field comes back empty, and
  // key order does not matter.
  EXPECT_EQ(batch::Part::from_json(tidewick::parse_json(R"({"kind":"text","body":"hi"})")),
            (batch::Part{batch::Part::Kind::text, "hi", ""}));
  EXPECT_EQ(batch::Part::from_json(tidewick::parse_json(R"({"url":"https://x/y.png","kind":"attachment"})")),
            (batch::Part{batch::Part::Kind::attachment, "", "https://x/y.png"}));
  struct Case {
    const char* json;
    const char* error;
  };
  // Each kind refuses the other kind's key as unknown and requires its own; kind is required and
  // must be text or attachment.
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
