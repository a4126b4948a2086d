/*
 * Encodes and decodes the diagnostic records as JSON. Each fromJson validates through json_fields
 * and throws on a missing or mistyped required member. Each toJson writes its members in a fixed
 * order and adds optional ones only when set. UpdaterCheck also turns its outcome code and time
 * into text for the user. The report's fingerprint re-reads its own encoding, so it covers exactly
 * what is sent.
 */
#include "app/model/common/diagnostic_records.hpp"

#include <QDateTime>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/model/common/json_fields.hpp"

using json_fields::putIfPresent;
using json_fields::text;
using tidewick::Json;
using tidewick::OrderedJson;

OrderedJson DiagnosticEvent::toJson() const {
  // Members are written in this fixed order, with recoveredAt added only when set.
  OrderedJson object = {
      {"code", text(code)}, {"firstAt", firstAt}, {"lastAt", lastAt}, {"count", count}, {"active", active}};
  putIfPresent(object, "recoveredAt", recoveredAt);
  return object;
}

DiagnosticEvent DiagnosticEvent::fromJson(const Json& object) {
  json_fields::requireObject(object, "DiagnosticEvent");
  // Each required read throws on a missing or mistyped member, so a record without lastAt is
  // rejected whole rather than defaulted.
  return {json_fields::requiredString(object, "code"),  json_fields::requiredInt64(object, "firstAt"),
          json_fields::requiredInt64(object, "lastAt"), json_fields::requiredInt64(object, "count"),
          json_fields::requiredBool(object, "active"),  json_fields::optionalInt64(object, "recoveredAt")};
}

namespace {

struct OutcomeText {
  const char* code;
  const char16_t* text;
};

// Compared in this order, exactly and case-sensitively.
constexpr OutcomeText kOutcomeTexts[] = {
    {"checking", u"Checking for updates"},
    {"downloading", u"Downloading update"},
    {"verifying", u"Verifying update"},
    {"restarting", u"Restart requested"},
    {"current", u"Up to date"},
    {"pairing", u"Waiting for pairing to finish"},
    {"automatic_off", u"Automatic installation is off"},
    {"invalid_feed", u"Invalid update information"},
    {"feed_http", u"Couldn\u2019t reach the update feed"},
    {"feed_network", u"Couldn\u2019t reach the update feed"},
    {"unsupported_location", u"Can\u2019t replace Tidewick in this folder"},
    {"not_writable", u"Can\u2019t replace Tidewick in this folder"},
    {"download_http", u"Download failed"},
    {"download_failed", u"Download failed"},
    {"checksum_failed", u"Verification failed"},
    {"signature_failed", u"Verification failed"},
    {"archive_failed", u"Couldn\u2019t unpack the update"},
    {"installation_failed", u"Installation failed"},
    {"replace_failed", u"Installation failed"},
    {"quit_timeout", u"Tidewick didn\u2019t quit in time"},
    {"relaunch_failed", u"Tidewick couldn\u2019t reopen"},
    {"replacement_unconfirmed", u"Installation unconfirmed"},
    {"interrupted", u"Check interrupted"},
};

}  // namespace

QString UpdaterCheck::summary() const {
  // A linear scan where the first exact match wins. "feed_network" gives "Couldn’t reach the
  // update feed", while "Current" matches nothing and falls through to the unrecognized text.
  for (const OutcomeText& entry : kOutcomeTexts) {
    if (outcome == QLatin1String(entry.code)) return QString::fromUtf16(entry.text);
  }
  return QStringLiteral("Unrecognized update result");
}

QString UpdaterCheck::displayDate() const {
  // The skeleton of a numeric date with a short time; the locale picks the
  // pattern ("3/14/2025, 4:41 PM" in US English).
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString(u"yMdjmm"), icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !format) return QDateTime::fromMSecsSinceEpoch(at).toString(Qt::ISODate);
  icu::UnicodeString shown;
  format->format(static_cast<UDate>(at), shown);
  return QString::fromUtf16(shown.getBuffer(), shown.length());
}

OrderedJson UpdaterCheck::toJson() const {
  // trigger and outcome are written as text whatever they hold; targetBuild is added only when
  // set.
  OrderedJson object = {{"at", at}, {"trigger", text(trigger)}, {"outcome", text(outcome)}};
  putIfPresent(object, "targetBuild", targetBuild);
  return object;
}

UpdaterCheck UpdaterCheck::fromJson(const Json& object) {
  json_fields::requireObject(object, "UpdaterCheck");
  return {json_fields::requiredInt64(object, "at"), json_fields::requiredString(object, "trigger"),
          json_fields::requiredString(object, "outcome"), json_fields::optionalString(object, "targetBuild")};
}

OrderedJson UpdaterDiagnostics::toJson() const {
  OrderedJson object = {{"automatic", automatic}};
  // The nested checks are written only when present, each through UpdaterCheck::toJson.
  if (lastCheck) object["lastCheck"] = lastCheck->toJson();
  if (lastBlock) object["lastBlock"] = lastBlock->toJson();
  putIfPresent(object, "lastFeedRequestAt", lastFeedRequestAt);
  putIfPresent(object, "historyUnavailable", historyUnavailable);
  return object;
}

namespace {

// An absent member gives none. A present one must be a whole UpdaterCheck, or its fromJson throws
// out of UpdaterDiagnostics::fromJson too.
std::optional<UpdaterCheck> optionalCheck(const Json& object, const std::string& key) {
  const Json* value = json_fields::optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  return UpdaterCheck::fromJson(*value);
}

}  // namespace

UpdaterDiagnostics UpdaterDiagnostics::fromJson(const Json& object) {
  json_fields::requireObject(object, "UpdaterDiagnostics");
  // automatic is the only required member here.
  return {json_fields::requiredBool(object, "automatic"), optionalCheck(object, "lastCheck"),
          optionalCheck(object, "lastBlock"), json_fields::optionalInt64(object, "lastFeedRequestAt"),
          json_fields::optionalBool(object, "historyUnavailable")};
}

OrderedJson DiagnosticsReport::toJson() const {
  OrderedJson object = {{"appVersion", text(appVersion)}, {"build", text(build)},
                        {"osVersion", text(osVersion)},   {"checkedAt", checkedAt},
                        {"accessibility", accessibility}, {"messagesReadable", messagesReadable},
                        {"workerRunning", workerRunning}, {"senderStatus", text(senderStatus)}};
  putIfPresent(object, "senderReadIssue", senderReadIssue);
  putIfPresent(object, "settingsReadStatus", settingsReadStatus);
  putIfPresent(object, "settingsReadAt", settingsReadAt);
  putIfPresent(object, "messagesAutomation", messagesAutomation);
  if (updater) object["updater"] = updater->toJson();
  putIfPresent(object, "unreadableCount", unreadableCount);
  putIfPresent(object, "receiptErrorCount", receiptErrorCount);
  // A list that is present but empty still writes "events": [].
  if (events) {
    OrderedJson list = OrderedJson::array();
    for (const DiagnosticEvent& event : *events) list.push_back(event.toJson());
    object["events"] = std::move(list);
  }
  return object;
}

QByteArray DiagnosticsReport::fingerprint() const {
  // From the bytes as sent, so the fingerprint can only cover what the service sees.
  Json report = tidewick::parse_json(tidewick::compact(toJson()));
  // With the times gone, two reports that differ only in checkedAt or settingsReadAt share a
  // fingerprint.
  report.erase("checkedAt");
  report.erase("settingsReadAt");
  if (const auto sent = report.find("events"); sent != report.end()) {
    std::vector<std::pair<std::string, bool>> states;
    for (const Json& event : *sent)
      states.emplace_back(event.at("code").get<std::string>(), event.at("active").get<bool>());
    // Pairs sort by code, then false before true. Events {b, active} and {a, inactive} become
    // [{"active":false,"code":"a"},{"active":true,"code":"b"}]; firstAt, lastAt, count and
    // recoveredAt no longer matter.
    std::sort(states.begin(), states.end());
    Json reduced = Json::array();
    for (const auto& [code, active] : states) reduced.push_back({{"code", code}, {"active", active}});
    *sent = std::move(reduced);
  }
  // Json keeps its keys in ascending byte order, which for UTF-8 is code-point order.
  const std::string bytes = tidewick::compact(report);
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
