/*
 * Checks how MessagesSetupStatus is written as compact JSON and how it is compared. The first test
 * runs a table of named cases through encoded and compares byte for byte, so key order counts. It
 * pins down that reachedAt is always written, that an optional field appears only when present,
 * and that present keys follow the field order. The second test changes one field at a time on a
 * copy of a base value and expects inequality each time.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/model/messages_setup/messages_setup_status.hpp"

namespace {

// Compacting drops whitespace, so each expected string can be written as one exact line.
std::string encoded(const MessagesSetupStatus& status) { return tidewick::compact(status.toJson()); }

TEST(MessagesSetupStatus, AbsentFieldsWriteNoKeyAndThePresentOnesKeepFieldOrder) {
  // Each status is brace-initialised by position: signedIn, iCloudOn, smsOnMac, reachedAt,
  // defaultSender, defaultSenderIssue, defaultSenderDiagnosticCode. The expected keys appear in
  // the same order.
  struct Case {
    const char* name;
    MessagesSetupStatus status;
    std::string json;
  };
  // The empty status still writes "reachedAt":[] because the address list is a plain list, not an
  // optional. A present false, or a present empty QString, is written as a value, not left out.
  const Case cases[] = {
      {"nothing known", {}, R"({"reachedAt":[]})"},
      {"everything known",
       {true,
        true,
        false,
        {QStringLiteral("+14155550123"), QStringLiteral("me@example.com")},
        QStringLiteral("+14155550123"),
        std::nullopt,
        std::nullopt},
       R"({"signedIn":true,"iCloudOn":true,"smsOnMac":false,"reachedAt":["+14155550123","me@example.com"],)"
       R"("defaultSender":"+14155550123"})"},
      {"false is not absent",
       {false, false, false, {}, std::nullopt, std::nullopt, std::nullopt},
       R"({"signedIn":false,"iCloudOn":false,"smsOnMac":false,"reachedAt":[]})"},
      {"only the relay known",
       {std::nullopt, std::nullopt, true, {}, std::nullopt, std::nullopt, std::nullopt},
       R"({"smsOnMac":true,"reachedAt":[]})"},
      {"addresses as stored: order, duplicates and form kept",
       {std::nullopt,
        std::nullopt,
        std::nullopt,
        {QStringLiteral("tel:4155550123"), QStringLiteral("mailto:A@Example.com"), QStringLiteral("tel:4155550123")},
        std::nullopt,
        std::nullopt,
        std::nullopt},
       R"({"reachedAt":["tel:4155550123","mailto:A@Example.com","tel:4155550123"]})"},
      {"sender unreadable",
       {true,
        std::nullopt,
        std::nullopt,
        {},
        std::nullopt,
        QString::fromUtf16(u"Tidewick can\u2019t read the Messages account file."),
        QStringLiteral("MSG-07")},
       "{\"signedIn\":true,\"reachedAt\":[],"
       "\"defaultSenderIssue\":\"Tidewick can\xE2\x80\x99t read the Messages account file.\","
       "\"defaultSenderDiagnosticCode\":\"MSG-07\"}"},
      {"present but empty texts are written",
       {std::nullopt, std::nullopt, std::nullopt, {QString()}, QString(), QString(), QString()},
       R"({"reachedAt":[""],"defaultSender":"","defaultSenderIssue":"","defaultSenderDiagnosticCode":""})"},
      {"all seven",
       {true,
        false,
        true,
        {QStringLiteral("a@b.co")},
        QStringLiteral("a@b.co"),
        QStringLiteral("x"),
        QStringLiteral("access_denied")},
       R"({"signedIn":true,"iCloudOn":false,"smsOnMac":true,"reachedAt":["a@b.co"],"defaultSender":"a@b.co",)"
       R"("defaultSenderIssue":"x","defaultSenderDiagnosticCode":"access_denied"})"},
  };
  // EXPECT rather than ASSERT keeps the loop running after a failure. The streamed name shows
  // which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.status), c.json) << c.name;
  }
}

TEST(MessagesSetupStatus, EqualWhenAllSevenFieldsAre) {
  // Some fields are absent and others present, so each change below can turn absent into present
  // or the reverse.
  const MessagesSetupStatus base{
      true,         std::nullopt, false, {QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("a"),
      std::nullopt, std::nullopt};
  EXPECT_EQ(base, base);

  struct Change {
    const char* name;
    // This is a plain function pointer, so every change must be a lambda without captures.
    void (*apply)(MessagesSetupStatus&);
  };
  // Each change touches exactly one field. "addresses reordered" and "address repeated" show that
  // list equality depends on order and count. "sender empty" shows that an empty present text
  // differs from "a".
  const Change changes[] = {
      {"signedIn absent", [](MessagesSetupStatus& s) { s.signedIn.reset(); }},
      {"iCloudOn false", [](MessagesSetupStatus& s) { s.iCloudOn = false; }},
      {"smsOnMac true", [](MessagesSetupStatus& s) { s.smsOnMac = true; }},
      {"addresses reordered",
       [](MessagesSetupStatus& s) {
         s.reachedAt = {QStringLiteral("b"), QStringLiteral("a")};
       }},
      {"address repeated", [](MessagesSetupStatus& s) { s.reachedAt.append(QStringLiteral("b")); }},
      {"sender empty", [](MessagesSetupStatus& s) { s.defaultSender = QString(); }},
      {"issue given", [](MessagesSetupStatus& s) { s.defaultSenderIssue = QStringLiteral("x"); }},
      {"code given", [](MessagesSetupStatus& s) { s.defaultSenderDiagnosticCode = QStringLiteral("MSG-01"); }},
  };
  for (const Change& change : changes) {
    // The copy gives each change a fresh base, so earlier changes never pile up.
    MessagesSetupStatus other = base;
    change.apply(other);
    EXPECT_FALSE(other == base) << change.name;
  }
}

}  // namespace
