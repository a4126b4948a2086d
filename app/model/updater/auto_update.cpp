/*
 * Checks an HTTPS feed for a newer build, decides whether to install it, and keeps a persistent
 * diagnostic record of each check. start() restores stored history and any held-back build, then
 * queues a launch check and arms a daily off-peak timer. check() sends the feed request;
 * onFeedReply validates the feed, compares builds and either records why it stops or hands off to
 * downloadAndApply. Every exception ends in finishWithError. Each outcome passes through record(),
 * which stamps lastCheck_ and saves the whole diagnostics as a binary plist. inProgress_ keeps
 * checks from overlapping.
 */
#include "app/model/updater/auto_update.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <charconv>

#include "app/model/updater/auto_update_failure.hpp"
#include "app/platform/property_list.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

Q_LOGGING_CATEGORY(updateLog, "com.corviworks.tidewick.update")

#ifndef TIDEWICK_TEAM_IDENTIFIER
#error "TIDEWICK_TEAM_IDENTIFIER names the maker's signing team"
#endif
const QString AutoUpdate::expectedTeamIdentifier = QStringLiteral(TIDEWICK_TEAM_IDENTIFIER);

namespace {

using UpdateError = AutoUpdate::UpdateError;
using updater_detail::checkHTTPResponse;
using updater_detail::kGenericFailure;
using updater_detail::PlatformFailure;
using updater_detail::UpdateFailure;

// The trigger for user-requested checks. Such checks skip the "automatic off" and held-build
// refusals, and an up-to-date result shows an alert.
const QString kManual = QStringLiteral("manual");
// Both limits are 1 << 20 = 1,048,576 bytes. The feed limit is applied twice: as the request's
// reply cap and again by readFeedOffer before parsing.
constexpr std::size_t kFeedLimit = 1 << 20;
constexpr std::size_t kInfoPlistLimit = 1 << 20;

// The property list as the JSON the record's reader takes: both codings use
// the same member names.
tidewick::Json toJson(const platform::PlistValue& value) {
  // Tries each plist kind in turn and recurses into dictionaries and arrays. Any kind not listed
  // throws, and start() then treats the history as unreadable.
  if (const auto* text = value.string()) return text->toStdString();
  if (const auto* flag = value.boolean()) return *flag;
  if (const auto* number = value.integer()) return *number;
  if (const auto* real = value.real()) return *real;
  if (const auto* members = value.dictionary()) {
    tidewick::Json object = tidewick::Json::object();
    for (const auto& [key, member] : *members) object[key.toStdString()] = toJson(member);
    return object;
  }
  if (const auto* items = value.array()) {
    tidewick::Json array = tidewick::Json::array();
    for (const auto& item : *items) array.push_back(toJson(item));
    return array;
  }
  throw tidewick::Error("The update history holds a value of an unexpected type.");
}

// The record's JSON as a property list, members in the record's order.
platform::PlistValue toPlist(const tidewick::OrderedJson& value) {
  // Integers are tested before floats so whole numbers stay integers. OrderedJson keeps insertion
  // order, so dictionary members are emplaced in the record's own order. Anything not matched
  // above is iterated as an array.
  if (value.is_string()) return {QString::fromStdString(value.get<std::string>())};
  if (value.is_boolean()) return {value.get<bool>()};
  if (value.is_number_integer()) return {value.get<std::int64_t>()};
  if (value.is_number_float()) return {value.get<double>()};
  if (value.is_object()) {
    platform::PlistValue::Dictionary members;
    for (const auto& [key, member] : value.items()) members.emplace_back(QString::fromStdString(key), toPlist(member));
    return {std::move(members)};
  }
  platform::PlistValue::Array items;
  for (const auto& item : value) items.push_back(toPlist(item));
  return {std::move(items)};
}

// Returns `absent` when there is no domain, no stored value, or a value that is not a boolean.
bool storedBool(platform::PreferencesDomain* domain, const QString& key, bool absent) {
  if (domain == nullptr) return absent;
  const auto value = domain->value(key);
  return value && value->boolean() ? *value->boolean() : absent;
}

// Optional leading sign, then digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(const QString& text) {
  // Worked examples: "+007" strips to "007" and parses as 7. "-" alone leaves no digits and
  // returns none. "12a" fails the digit test. Twenty nines overflow in from_chars and return none.
  const std::string bytes = text.toStdString();
  std::string_view digits = bytes;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Only a minus sign is put back, because from_chars takes a leading '-' but not a '+'.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// Numeric text order: runs of digits compare by value, everything else by
// UTF-16 code unit, case-sensitive. Negative, zero or positive.
int numericCompare(const QString& a, const QString& b) {
  // Example: "1.10" against "1.9". The digit runs "1" and "1" match, the dots match, then "10"
  // against "9" differ in length, 2 against 1, so the result is 1. Leading zeros are skipped but
  // one digit always remains, so "007" equals "7".
  qsizetype i = 0;
  qsizetype j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      qsizetype endA = i;
      qsizetype endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      while (i < endA - 1 && a[i] == QLatin1Char('0')) ++i;
      while (j < endB - 1 && b[j] == QLatin1Char('0')) ++j;
      // With leading zeros gone, a longer run is the larger number; runs of equal length compare
      // digit by digit.
      const QStringView runA = QStringView(a).sliced(i, endA - i);
      const QStringView runB = QStringView(b).sliced(j, endB - j);
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (const int order = runA.compare(runB); order != 0) return order;
      i = endA;
      j = endB;
      continue;
    }
    // Outside digit runs, the first differing code unit decides; 'a' and 'A' differ.
    if (a[i] != b[j]) return a[i].unicode() < b[j].unicode() ? -1 : 1;
    ++i;
    ++j;
  }
  // With one string exhausted, the longer one is greater: "1.0" beats "1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The text form of the feed's build, whatever JSON value holds it.
QString buildText(const tidewick::Json& value) {
  // Unsigned is tested first so values above the int64 maximum print exactly. Floats, booleans and
  // other kinds give empty text, which the 1–20 digit check then rejects.
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number_unsigned()) return QString::number(value.get<std::uint64_t>());
  if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
  return {};
}

// True when the length lies in [min, max] inclusive and every character passes `accept`.
bool allOf(const QString& text, qsizetype min, qsizetype max, bool (*accept)(QChar)) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), accept);
}

// The scheme must be written "https" exactly: QUrl would lower-case "HTTPS".
bool isHttps(const QString& text) {
  // All three must hold: the literal "https:" prefix, a URL valid under strict parsing, and the
  // scheme "https".
  const QUrl url(text, QUrl::StrictMode);
  return text.startsWith(QStringLiteral("https:")) && url.isValid() && url.scheme() == QStringLiteral("https");
}

// Either field is empty when Info.plist cannot be read or the key is missing or not a string.
struct BundleInfo {
  std::optional<QString> version;  // CFBundleShortVersionString
  std::optional<QString> build;    // CFBundleVersion
};

// Any tidewick::Error leaves both fields empty. readFeed then refuses the feed as invalid, and
// runningBuild() returns none.
BundleInfo readBundleInfo(platform::FileSystem& fileSystem, const QString& bundle) {
  BundleInfo info;
  try {
    const platform::PlistValue plist = platform::readPropertyListFile(
        fileSystem, bundle + QStringLiteral("/Contents/Info.plist"), platform::PlistLimits{kInfoPlistLimit});
    const auto text = [&](const char* key) -> std::optional<QString> {
      const platform::PlistValue* value = plist.member(QString::fromLatin1(key));
      if (value == nullptr || value->string() == nullptr) return std::nullopt;
      return *value->string();
    };
    info.version = text("CFBundleShortVersionString");
    info.build = text("CFBundleVersion");
  } catch (const tidewick::Error&) {  // unreadable: neither is known
  }
  return info;
}

// The release date for the alert, in the user's long date style.
QString releaseDateText(const std::optional<QString>& releasedAt) {
  // The pattern demands a full timestamp with seconds and either Z or a ±hh:mm offset, with no
  // fractional seconds. Text that matches but names an impossible time still fails the Qt parse.
  // Both failures read "Unavailable". The date shown is the local-time date.
  static const QRegularExpression internetDate(
      QStringLiteral("\\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
  if (!releasedAt || !internetDate.match(*releasedAt).hasMatch()) return QStringLiteral("Unavailable");
  const QDateTime at = QDateTime::fromString(*releasedAt, Qt::ISODate);
  if (!at.isValid()) return QStringLiteral("Unavailable");
  return QLocale().toString(at.toLocalTime().date(), QLocale::LongFormat);
}

}  // namespace

// Only status 200 passes. Any other status, other 2xx codes included, is logged with the given
// error's raw name and thrown as that UpdateFailure.
void updater_detail::checkHTTPResponse(const platform::HttpReply& reply, UpdateError failure) {
  if (reply.status == 200) return;
  qCCritical(updateLog, "Update request: %s HTTP %ld", qPrintable(toRaw(failure)), static_cast<long>(reply.status));
  throw UpdateFailure{failure};
}

// Every rejection is invalidFeed. The rules are: a JSON object with ok true, a non-empty version
// string, an https url, a build of 1–20 digits given as a string or an integer, and 64 hex
// characters of sha256. releasedAt is optional and not checked here.
updater_detail::FeedOffer updater_detail::readFeedOffer(const QByteArray& body) {
  const auto refuse = [] { return UpdateFailure{UpdateError::invalidFeed}; };
  tidewick::Json reply;
  try {
    // Whether or not UpdateFailure derives from tidewick::Error, an oversized body ends as
    // invalidFeed.
    if (static_cast<std::size_t>(body.size()) > kFeedLimit) throw refuse();
    reply = tidewick::parse_json(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  } catch (const tidewick::Error&) {
    throw refuse();
  }
  if (!reply.is_object()) throw refuse();
  const auto member = [&](const char* key) -> const tidewick::Json* {
    const auto found = reply.find(key);
    return found == reply.end() ? nullptr : &*found;
  };
  const auto text = [&](const char* key) -> std::optional<QString> {
    const tidewick::Json* value = member(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
  };
  const tidewick::Json* ok = member("ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) throw refuse();
  FeedOffer feed;
  const auto version = text("version");
  if (!version) throw refuse();
  const auto url = text("url");
  if (!url || !isHttps(*url)) throw refuse();
  if (version->isEmpty()) throw refuse();
  feed.version = *version;
  feed.url = *url;
  // A missing build becomes empty text and fails the minimum length of 1 below.
  feed.build = member("build") != nullptr ? buildText(*member("build")) : QString();
  if (!allOf(feed.build, 1, 20, [](QChar c) { return isDigit(c); })) throw refuse();
  // Lower-cased before the check, so upper-case hex is accepted and stored in lower case.
  feed.sha256 = text("sha256").value_or(QString()).toLower();
  if (!allOf(feed.sha256, 64, 64,
             [](QChar c) { return isDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')); })) {
    throw refuse();
  }
  feed.releasedAt = text("releasedAt");
  return feed;
}

namespace {

// What the feed offers, with the running app's own version and build.
struct Feed : updater_detail::FeedOffer {
  // The running app's version and build, which isNewer compares against the offer.
  BundleInfo running;
};

// The offer is validated first. A running bundle whose version or build is unknown is also refused
// as invalidFeed, since nothing could be compared.
Feed readFeed(platform::FileSystem& fileSystem, const QByteArray& body, const QString& bundle) {
  Feed feed{{updater_detail::readFeedOffer(body)}, readBundleInfo(fileSystem, bundle)};
  if (!feed.running.version || !feed.running.build) throw UpdateFailure{UpdateError::invalidFeed};
  return feed;
}

}  // namespace

// Automatic installing defaults to on when there is no domain or no boolean stored.
AutoUpdate::AutoUpdate(platform::Preferences& preferences, UpdaterPlatform platform, QObject* parent)
    : QObject(parent), preferences_(preferences), platform_(std::move(platform)) {
  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  installsAutomatically_ = storedBool(domain.get(), installsAutomaticallyKey, true);
}

// Signals only on a change, but writes the preference on every call. Without a domain the choice
// lives in memory only.
void AutoUpdate::setInstallsAutomatically(bool enabled) {
  if (enabled != installsAutomatically_) {
    installsAutomatically_ = enabled;
    Q_EMIT installsAutomaticallyChanged();
  }
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) {
    domain->setValue(installsAutomaticallyKey, platform::PlistValue{enabled});
  }
}

// Signals only on a real change. setInProgress below follows the same rule.
void AutoUpdate::setStatus(const QString& text) {
  if (status_ == text) return;
  status_ = text;
  Q_EMIT statusChanged();
}

void AutoUpdate::setInProgress(bool running) {
  if (inProgress_ == running) return;
  inProgress_ = running;
  Q_EMIT inProgressChanged();
}

// toJson throws tidewick::Error on an unexpected value kind; start() catches that and marks the
// history unavailable.
UpdaterDiagnostics AutoUpdate::decodeHistory(const QByteArray& bytes) {
  platform::PlistLimits limits;
  limits.maxBytes = kHistoryLimit;
  return UpdaterDiagnostics::fromJson(toJson(platform::parsePropertyList(bytes, limits)));
}

// Strips every leading and trailing slash, so "//a/b//" becomes "a/b". Appending "/v1/mac/latest"
// then yields exactly one separating slash.
void AutoUpdate::start(const QString& cloudBase) {
  qsizetype first = 0;
  qsizetype end = cloudBase.size();
  while (first < end && cloudBase[first] == QLatin1Char('/')) ++first;
  while (end > first && cloudBase[end - 1] == QLatin1Char('/')) --end;
  cloudBase_ = cloudBase.mid(first, end - first);
  started_ = true;

  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  // The hold is restored only when both build and code are stored as strings; otherwise no build
  // is held back.
  if (const auto held = domain ? domain->value(failedInstallKey) : std::nullopt) {
    const platform::PlistValue* build = held->member(QStringLiteral("build"));
    const platform::PlistValue* code = held->member(QStringLiteral("code"));
    if (build && build->string() && code && code->string()) failedInstall_ = {*build->string(), *code->string()};
  }
  const auto stored = domain ? domain->value(historyKey) : std::nullopt;
  // Stored history that is not data, or that fails to decode, sets historyUnavailable_ and skips
  // restore().
  if (stored) {
    std::optional<UpdaterDiagnostics> history;
    try {
      if (stored->data() == nullptr) throw tidewick::Error("The update history is not data.");
      history = decodeHistory(*stored->data());
    } catch (const tidewick::Error&) {
      // The unreadable history stays stored until the next save replaces it.
      historyUnavailable_ = true;
    }
    if (history) restore(*history);
  }
  // A pending install is settled before anything else. The launch check is queued, so it runs only
  // after start() returns to the event loop. The daily timer is armed last.
  settlePendingInstall();
  tidyWorkFolders();
  QMetaObject::invokeMethod(
      this, [this] { check(QStringLiteral("launch")); }, Qt::QueuedConnection);
  scheduleOffPeak();
}

// Copies the stored record. It then reads the last outcome as the stage the previous run ended in.
void AutoUpdate::restore(const UpdaterDiagnostics& history) {
  lastCheck_ = history.lastCheck;
  lastBlock_ = history.lastBlock;
  lastFeedRequestAt_ = history.lastFeedRequestAt;
  if (!lastCheck_) return;
  const QString& outcome = lastCheck_->outcome;
  // "restarting" means the app quit to install. Unless the target build now runs or an install is
  // still pending, the replacement failed. That outcome is recorded as blocked, and the target
  // build is held back from automatic checks.
  if (outcome == QStringLiteral("restarting")) {
    // The hold of a build that is running now is lifted, and the outcome of
    // an install noted as pending recorded, once its install script has
    // ended (settlePendingInstall()).
    if (lastCheck_->targetBuild == runningBuild() || pendingInstall()) return;
    const QString code = replacementOutcome();
    record(code, true);
    if (lastCheck_->targetBuild) holdBack(*lastCheck_->targetBuild, code);
    return;
  }
  if (outcome == QStringLiteral("checking") || outcome == QStringLiteral("downloading") ||
      outcome == QStringLiteral("verifying")) {
    // A run that ended mid-check, mid-download or mid-verify is recorded as "interrupted".
    record(QStringLiteral("interrupted"), true);
  }
}

// Reads Info.plist afresh on each call; the result is empty when the file is unreadable.
std::optional<QString> AutoUpdate::runningBuild() const {
  return readBundleInfo(platform_.fileSystem, platform_.bundle).build;
}

// Stamps the outcome on lastCheck_, if any. When blocked, copies that check into lastBlock_; with
// no check, lastBlock_ becomes empty. The whole diagnostics record is then saved.
void AutoUpdate::record(const QString& outcome, bool blocked) {
  if (lastCheck_) {
    qCInfo(updateLog, "Update check: %s %s target build %s", qPrintable(lastCheck_->trigger), qPrintable(outcome),
           qPrintable(lastCheck_->targetBuild.value_or(QStringLiteral("unavailable"))));
    lastCheck_->outcome = outcome;
  }
  if (blocked) lastBlock_ = lastCheck_;
  bool saved = false;
  try {
    const QByteArray encoded = platform::propertyListBinary(toPlist(diagnostics().toJson()));
    const auto domain = preferences_.domain(platform::kPreferencesDomain);
    saved = domain && domain->setValue(historyKey, platform::PlistValue{encoded});
  } catch (const tidewick::Error&) {
  }
  // Either an encoding error or a failed or missing domain write marks the history unavailable.
  if (!saved) {
    historyUnavailable_ = true;
    qCCritical(updateLog, "Could not save update diagnostics.");
  }
}

// failedInstall_ and the automatic-install preference are left untouched.
void AutoUpdate::clearDiagnostics() {
  lastCheck_.reset();
  lastBlock_.reset();
  lastFeedRequestAt_.reset();
  historyUnavailable_.reset();
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) {
    domain->remove(historyKey);
    domain->remove(replacementErrorKey);
  }
}

// The fields follow UpdaterDiagnostics' member order.
UpdaterDiagnostics AutoUpdate::diagnostics() const {
  return {installsAutomatically_, lastCheck_, lastBlock_, lastFeedRequestAt_, historyUnavailable_};
}

// A second check while one runs is dropped outright.
void AutoUpdate::check(const QString& reason) {
  if (inProgress_) return;
  // An install script still at work (one that waits for an app to quit, or
  // one proving the build it started) is the install in flight: no second
  // one beside it, and its outcome is not known yet. The launch check of the
  // build it started runs once it has ended.
  if (installScriptAtWork()) {
    if (reason == QStringLiteral("launch")) deferLaunchCheck();
    return;
  }
  settlePendingInstall();
  // Each check starts a fresh record with outcome "checking" and no target build yet.
  lastCheck_ = UpdaterCheck{platform_.clock.wallMs(), reason, QStringLiteral("checking"), std::nullopt};
  if (pairing()) {
    record(QStringLiteral("pairing"), true);
    if (reason == kManual) setStatus(QStringLiteral("Finish pairing, then check again."));
    return;
  }
  const QString feedText = cloudBase_ + QStringLiteral("/v1/mac/latest");
  if (!isHttps(feedText)) {
    record(QStringLiteral("invalid_feed"), true);
    setStatus(QStringLiteral("The update feed is unavailable."));
    return;
  }
  setInProgress(true);
  // The request time is noted only when a request is actually sent. Recording "checking" before
  // the send means that a quit before the reply is restored as "interrupted".
  lastFeedRequestAt_ = lastCheck_->at;
  record(QStringLiteral("checking"));
  setStatus(QStringLiteral("Checking for updates…"));
  platform::HttpRequest request;
  request.url = QUrl(feedText, QUrl::StrictMode);
  // The request gets 15 seconds, and its reply is capped at the same 1 MiB that readFeedOffer
  // enforces.
  request.timeLimit = std::chrono::seconds(15);
  request.replyLimit = kFeedLimit;
  platform_.https.send(std::move(request), this,
                       [this, reason](platform::HttpResult result) { onFeedReply(reason, result); });
}

// Without a reply, PlatformFailure is thrown with urlLoading true; because the outcome is still
// "checking", finishWithError maps it to "feed_network".
void AutoUpdate::onFeedReply(const QString& reason, const platform::HttpResult& result) {
  try {
    if (!result.reply) throw PlatformFailure{true, result.error};
    checkHTTPResponse(*result.reply, UpdateError::feedHttp);
    const Feed feed = readFeed(platform_.fileSystem, result.reply->body, platform_.bundle);
    if (lastCheck_) lastCheck_->targetBuild = feed.build;
    // A build newer than the one held back lifts the hold.
    if (failedInstall_ && isNewer(QString(), feed.build, QString(), failedInstall_->build)) releaseHold();
    // Not newer covers both equal and older. matchesInstalled tells the manual alert which of the
    // two it was.
    if (!isNewer(feed.version, feed.build, *feed.running.version, *feed.running.build)) {
      record(QStringLiteral("current"));
      setStatus(QStringLiteral("Tidewick is up to date."));
      if (reason == kManual) {
        showCurrentVersion(feed.version, feed.build, feed.releasedAt,
                           feed.version == *feed.running.version && feed.build == *feed.running.build);
      }
      setInProgress(false);
      return;
    }
    // Turning automatic installing off blocks only scheduled and launch checks.
    if (!installsAutomatically_ && reason != kManual) {
      record(QStringLiteral("automatic_off"), true);
      setStatus(QStringLiteral("An update is available."));
      setInProgress(false);
      return;
    }
    // A build that did not come up after its install, or whose install the
    // app's quit outlasted, is tried again only when the user asks for it.
    if (reason != kManual && failedInstall_ && failedInstall_->build == feed.build) {
      record(failedInstall_->code, true);
      setStatus(QStringLiteral("An update is available."));
      setInProgress(false);
      return;
    }
    // Pairing is checked again because it may have begun while the request was out.
    if (pairing()) throw UpdateFailure{UpdateError::pairing};
    const QString installed = installedApp(platform_.fileSystem, platform_.bundle, platform_.installFolders);
    setStatus(QStringLiteral("Downloading Tidewick ") + feed.version + QStringLiteral("…"));
    record(QStringLiteral("downloading"));
    downloadAndApply(feed.url, feed.sha256, feed.version, feed.build, installed);
  } catch (...) {
    // Exceptions from installedApp and downloadAndApply end here too.
    finishWithError(std::current_exception());
  }
}

// Every path records the outcome as blocked, sets a status and clears inProgress_. Unless a case
// below replaces it, the status stays the generic failure text.
void AutoUpdate::finishWithError(std::exception_ptr error) {
  QString outcome;
  QString status = kGenericFailure;
  try {
    std::rethrow_exception(error);
  } catch (const UpdateFailure& failure) {
    switch (failure.error) {
      case UpdateError::translocated:
        qCInfo(updateLog, "Installation blocked by App Translocation.");
        outcome = QStringLiteral("unsupported_location");
        status =
            QStringLiteral("Quit Tidewick, move it to Applications in Finder, then reopen it to install the update.");
        break;
      case UpdateError::unsupportedLocation:
        outcome = toRaw(failure.error);
        status = QStringLiteral(
            "Tidewick can’t update from this location. Quit it, move it to Applications in Finder, then reopen it.");
        break;
      case UpdateError::notWritable:
        outcome = toRaw(failure.error);
        status = QStringLiteral("Tidewick can’t replace this copy. Download the update and replace it in Finder.");
        break;
      case UpdateError::pairing:
        outcome = toRaw(failure.error);
        status = QStringLiteral("Finish pairing to install the update.");
        break;
      default:
        outcome = toRaw(failure.error);
    }
  } catch (...) {
    // A platform failure: its meaning depends on how far the check had come.
    bool urlLoading = false;
    // Rethrown a second time only to read urlLoading from a PlatformFailure; any other exception
    // keeps it false.
    try {
      std::rethrow_exception(error);
    } catch (const PlatformFailure& failure) {
      urlLoading = failure.urlLoading;
    } catch (...) {
    }
    const QString reached = lastCheck_ ? lastCheck_->outcome : QString();
    if (reached == QStringLiteral("checking")) {
      outcome = urlLoading ? QStringLiteral("feed_network") : QStringLiteral("invalid_feed");
    } else if (reached == QStringLiteral("downloading")) {
      outcome = QStringLiteral("download_failed");
    } else {
      outcome = QStringLiteral("installation_failed");
    }
  }
  record(outcome, true);
  setStatus(status);
  setInProgress(false);
}

// Shows a modal alert. It says "latest" only when the feed's version and build both equal the
// running ones; otherwise it names the feed's release as the newest public one.
void AutoUpdate::showCurrentVersion(const QString& version, const QString& build,
                                    const std::optional<QString>& releasedAt, bool matchesInstalled) {
  const QString details = QStringLiteral("Tidewick ") + version + QStringLiteral(" (build ") + build +
                          QStringLiteral(")\nRelease date: ") + releaseDateText(releasedAt);
  platform::AlertRequest alert;
  alert.message =
      matchesInstalled ? QStringLiteral("You’re on the latest version") : QStringLiteral("No newer public update");
  alert.informative = matchesInstalled ? details : QStringLiteral("Latest public release\n") + details;
  alert.buttons = {QStringLiteral("OK")};
  platform_.alert.runModal(alert);
}

// There are three tiers. Builds that both parse as integers and differ decide numerically, so
// build "120" beats "119" whatever the versions. Otherwise, non-empty builds whose texts differ go
// through numericCompare. Only then do versions decide. For "0120" against "120", the first tier
// sees equal values. numericCompare then strips the zero and returns 0, so the result is false.
bool AutoUpdate::isNewer(const QString& remoteVersion, const QString& remoteBuild, const QString& localVersion,
                         const QString& localBuild) {
  const auto remote = parseInt64(remoteBuild);
  const auto local = parseInt64(localBuild);
  if (remote && local && *remote != *local) return *remote > *local;
  if (!remoteBuild.isEmpty() && !localBuild.isEmpty() && remoteBuild != localBuild) {
    return numericCompare(remoteBuild, localBuild) > 0;
  }
  return numericCompare(remoteVersion, localVersion) > 0;
}

// The UTF-8 bytes of the computer name are hashed (h·31 + byte, wrapping) and reduced modulo 90 to
// a minute offset of 0–89. The check time therefore falls between 03:00 and 04:29 local; m = 75
// gives 04:15, and an empty name gives 03:00.
std::int64_t AutoUpdate::nextOffPeak(std::int64_t nowMs, const QTimeZone& zone, const QString& computerName) {
  std::uint64_t h = 0;
  for (const char byte : computerName.toUtf8()) h = h * 31 + static_cast<unsigned char>(byte);
  const int m = static_cast<int>(h % 90);
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs, zone);
  QDateTime next(now.date(), QTime(3 + m / 60, m % 60, 0), zone);
  // A local time that does not exist in the zone falls back to now, which the next step then moves
  // a day ahead.
  if (!next.isValid()) next = now;
  if (next <= now) {
    const QDateTime tomorrow = next.addDays(1);
    // If a calendar day cannot be added, exactly 86,400 seconds are added instead.
    next = tomorrow.isValid() ? tomorrow : next.addSecs(86'400);
  }
  return next.toMSecsSinceEpoch();
}

void AutoUpdate::scheduleOffPeak() {
  // Dropping the old timer first keeps exactly one daily timer armed.
  offPeakTimer_.reset();
  const std::int64_t now = platform_.clock.wallMs();
  const std::int64_t next =
      nextOffPeak(now, platform_.zone.value_or(QTimeZone::systemTimeZone()), platform_.computerName.read());
  // The delay is never under 60 seconds, even when the computed time lies within a minute.
  const auto delay =
      std::max(std::chrono::milliseconds(next - now), std::chrono::milliseconds(std::chrono::seconds(60)));
  // When the timer fires, it queues a "daily" check and reschedules from the clock at that moment.
  offPeakTimer_ = platform_.clock.singleShot(delay, [this] {
    QMetaObject::invokeMethod(
        this, [this] { check(QStringLiteral("daily")); }, Qt::QueuedConnection);
    scheduleOffPeak();
  });
}
