// The app model's exchanges with the cloud service: pairing by code and by
// link, the account refresh with its local unpairing on a 401, the diagnostics
// report and the agent's incident upload.
#include <QUrlQuery>

#include <utility>

#include "app/model/app_links.hpp"
#include "app/model/app_model.hpp"
#include "app/model/date_text.hpp"
#include "app/model/messages_setup.hpp"

namespace {

const QString kPairing = QStringLiteral("Pairing…");
const QString kConnecting = QStringLiteral("Connecting…");
const QString kUnreachable = QStringLiteral("Could not reach Tidewick.");
const QString kKeychainFailed = QStringLiteral("Tidewick could not store the connection securely.");
const QString kBadCode = QStringLiteral("Get a new pairing code from your CRM.");
const QString kNotConfirmed = QStringLiteral("Tidewick couldn\u2019t confirm pairing. Check the app in your CRM.");
const QString kUnapprovedLink = QStringLiteral("This pairing link is not from an approved Tidewick service.");
const QString kCannotReach = QStringLiteral("Cannot reach Tidewick");
const QString kStatusUnavailable = QStringLiteral("Connection status unavailable");
const QString kReportFailed = QStringLiteral("Couldn\u2019t send the latest report");
const QString kNoCrashReports = QStringLiteral("No pending crash reports");
const QString kCrashReportsSent = QStringLiteral("Crash reports sent");
const QString kCrashReportsWaiting = QStringLiteral("Crash reports unavailable or waiting to send");

QString withoutWhitespace(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (const QChar c : text) {
    if (!c.isSpace()) kept.append(c);
  }
  return kept;
}

// The body as JSON when its top level is an object or an array; none otherwise
// (empty, a bare scalar, or anything the strict reader refuses).
std::optional<tidewick::Json> jsonBody(const QByteArray& body) {
  try {
    auto json = tidewick::parse_json(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (json.is_object() || json.is_array()) return json;
  } catch (const tidewick::Error&) {
  }
  return std::nullopt;
}

const tidewick::Json* member(const tidewick::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A boolean member; the numbers 0 and 1 count as false and true.
std::optional<bool> boolMember(const tidewick::Json& object, const char* key) {
  const tidewick::Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double number = value->get<double>();
    if (number == 0) return false;
    if (number == 1) return true;
  }
  return std::nullopt;
}

// A member that is exactly the JSON boolean true.
bool isTrue(const tidewick::Json& object, const char* key) {
  const tidewick::Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<QString> stringMember(const tidewick::Json& object, const char* key) {
  const tidewick::Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

// Addresses the app opens or loads are kept only as web pages.
QString httpsOnly(const std::optional<QString>& text) {
  if (!text) return {};
  const QUrl url(*text, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() ? *text : QString();
}

QString settingsReadStatus(const SettingsSenderObservation& observation) {
  using Kind = MessagesSettingsSender::Failure::Kind;
  if (!observation.result) return QStringLiteral("not_checked");
  if (std::holds_alternative<QString>(*observation.result)) return QStringLiteral("selected");
  switch (std::get<MessagesSettingsSender::Failure>(*observation.result).kind) {
    case Kind::permission:
      return QStringLiteral("access_denied");
    case Kind::settings:
      return QStringLiteral("settings_unavailable");
    default:
      return QStringLiteral("control_unavailable");
  }
}

void finished(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

// ---- Pairing ----

QString AppModel::computerName(const platform::ComputerName& source) { return source.read(); }

void AppModel::revealMenuBarExtra() {
  if (showMenuBarPanel) showMenuBarPanel();
}

void AppModel::pair(std::function<void()> done) {
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
  assign(pairingCodeFromLink_, false, &AppModel::pairingCodeFromLinkChanged);
  assign(isPairing_, true, &AppModel::isPairingChanged);
  assign(status_, kPairing, &AppModel::statusChanged);
  revealMenuBarExtra();

  const QString code = withoutWhitespace(pairingCode_);
  if (code.isEmpty()) {
    assign(isPairing_, false, &AppModel::isPairingChanged);
    openSetupPage();
    return finished(done);
  }
  // The outstanding request finishes the pairing state.
  if (pairingInFlight_) return finished(done);
  pairingInFlight_ = true;

  platform::HttpRequest request;
  request.method = "POST";
  request.url = QUrl(cloudBase_ + QStringLiteral("/v1/devices/pair"), QUrl::StrictMode);
  request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
  tidewick::Json body = {{"code", code.toStdString()}, {"label", computerName(platform_.computerName).toStdString()}};
  request.body = QByteArray::fromStdString(tidewick::compact(body));
  request.time_limit = kPairTimeLimit;
  if (!request.url.isValid()) {
    finishPairing({std::nullopt, platform::HttpFailure::network, QStringLiteral("no pairing URL")}, done);
    return;
  }
  platform_.https.send(std::move(request), this, [this, done = std::move(done)](const platform::HttpResult& result) {
    finishPairing(result, done);
  });
}

void AppModel::finishPairing(const platform::HttpResult& result, const std::function<void()>& done) {
  const auto body = result.reply ? jsonBody(result.reply->body) : std::nullopt;
  if (!body) {
    assign(lastError_, kUnreachable, &AppModel::lastErrorChanged);
    closePairing();
    return finished(done);
  }
  // A token that could not go into a header line as it is counts as a malformed reply.
  const auto token = stringMember(*body, "token");
  if (result.reply->status == 200 && boolMember(*body, "ok") == true && token &&
      DeviceCredentials::isUsableToken(*token)) {
    pairingSucceeded(*token, stringMember(*body, "location_id"), done);
    return;
  }
  const bool badCode = result.reply->status == 400 && stringMember(*body, "error") == QStringLiteral("bad_code");
  assign(lastError_, badCode ? kBadCode : kNotConfirmed, &AppModel::lastErrorChanged);
  closePairing();
  finished(done);
}

void AppModel::pairingSucceeded(const QString& token, const std::optional<QString>& locationId,
                                const std::function<void()>& done) {
  if (!credentials_.saveDeviceToken(token)) {
    // A previous token stays in use.
    assign(lastError_, kKeychainFailed, &AppModel::lastErrorChanged);
    closePairing();
    return finished(done);
  }
  permissionMonitor_.resetWalkthrough();
  clearAccountDetails();
  const auto prefs = defaults();
  if (prefs) prefs->remove(kLastAccountNameKey);
  token_ = token;
  if (prefs) {
    prefs->remove(kDeviceTokenKey);
    prefs->set_value(kCloudBaseKey, platform::PlistValue{cloudBase_});
  }
  if (locationId && !locationId->isEmpty()) {
    if (!lastLocationId_.isEmpty() && lastLocationId_ != *locationId) clearLocalReviewData();
    assign(lastLocationId_, *locationId, &AppModel::lastLocationIdChanged);
    loadConversationSyncMode();
    if (prefs) prefs->set_value(kLastLocationIdKey, platform::PlistValue{*locationId});
  }
  stopAgent();
  writeAgentConf();
  // The check ends in the gate, which starts the agent with the new token.
  checkPermissions([this, done] {
    showPairingSuccess();
    finished(done);
  });
}

void AppModel::showPairingSuccess() {
  updateSleepAssertion();
  assign(pairingCode_, QString(), &AppModel::pairingCodeChanged);
  assign(lastError_, QString(), &AppModel::lastErrorChanged);
  assign(isPairing_, false, &AppModel::isPairingChanged);
  assign(status_, kConnecting, &AppModel::statusChanged);
  assign(showPairSuccess_, true, &AppModel::showPairSuccessChanged);
  assign(pairSuccessTick_, pairSuccessTick_ + 1, &AppModel::pairSuccessTickChanged);
  if (permissions().ready()) revealMenuBarExtra();
  // Each success shows its own banner; nothing cancels it.
  platform_.clock.after(kPairSuccessShown, this, [this] {
    assign(showPairSuccess_, false, &AppModel::showPairSuccessChanged);
    refresh();
  });
  closePairing();
}

void AppModel::closePairing() {
  pairingInFlight_ = false;
  if (!showPairSuccess_) assign(isPairing_, false, &AppModel::isPairingChanged);
}

void AppModel::handle(const QUrl& url) {
  if (url.scheme().isEmpty() || url.scheme().toLower() != QStringLiteral("tidewick")) return;
  if (isReviewLink(url)) {
    openConversationReview();
    return;
  }
  const QUrlQuery query(url);
  const auto item = [&query](const QString& name) -> QString {
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
      if (key == name) return value;
    }
    return {};
  };
  if (const QString cloud = item(QStringLiteral("cloud")); !cloud.isEmpty()) {
    const auto approved = approvedCloudBase(cloud);
    if (!approved) {
      assign(lastError_, kUnapprovedLink, &AppModel::lastErrorChanged);
      return;
    }
    assign(cloudBase_, *approved, &AppModel::cloudBaseChanged);
    if (const auto prefs = defaults()) prefs->set_value(kCloudBaseKey, platform::PlistValue{cloudBase_});
  }
  // Any page can open a link: it only fills in the form, and the user's Pair
  // decides whether this Mac pairs with it.
  const QString code = withoutWhitespace(item(QStringLiteral("code")));
  assign(pairingCode_, code, &AppModel::pairingCodeChanged);
  if (activateApplication) activateApplication();
  assign(pairingCodeFromLink_, !code.isEmpty(), &AppModel::pairingCodeFromLinkChanged);
  if (!code.isEmpty()) revealMenuBarExtra();
}

// ---- Account refresh ----

QString AppModel::prettyFrom(const std::optional<QString>& text) {
  return MessagesSetup::prettyAlias(text.value_or(QString()));
}

QString AppModel::statusByRule(const QString& fallback) const {
  if (needsIMessageSignIn()) return QStringLiteral("Sign into Messages");
  if (needsFullDiskAccess()) return QStringLiteral("Can't receive messages");
  return fallback;
}

void AppModel::refresh(std::function<void()> done) {
  checkPermissions([this, done = std::move(done)] {
    messagesSetupTracker_.refreshSetup();
    refreshAccount(done);
  });
}

void AppModel::refreshAccount(std::function<void()> done) {
  QMetaObject::invokeMethod(
      this, [this] { reportDiagnosticsIfNeeded(); }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      this, [this] { uploadIncidentsIfNeeded(); }, Qt::QueuedConnection);

  if (!token_) {
    assign(status_, statusByRule(kNotPaired), &AppModel::statusChanged);
    assign(online_, false, &AppModel::onlineChanged);
    return finished(done);
  }
  // The outstanding request applies its reply, and this caller finishes with it.
  if (refreshingAccount_) {
    refreshingAccount_->push_back(std::move(done));
    return;
  }
  refreshingAccount_.emplace().push_back(std::move(done));
  const QString token = *token_;
  auto request = bearerRequest("GET", cloudBase_ + QStringLiteral("/v1/devices/me"), token);
  request.time_limit = kAccountTimeLimit;
  platform_.https.send(std::move(request), this, [this, token](const platform::HttpResult& result) {
    auto waiting = std::move(*refreshingAccount_);
    refreshingAccount_.reset();
    // A reply for an earlier pairing changes nothing.
    if (token_ == token) finishAccountRefresh(result);
    for (const auto& caller : waiting) finished(caller);
  });
}

void AppModel::finishAccountRefresh(const platform::HttpResult& result) {
  const auto unreachable = [this] {
    clearAccountDetails();
    assign(status_, statusByRule(kCannotReach), &AppModel::statusChanged);
    assign(online_, false, &AppModel::onlineChanged);
  };
  if (!result.reply) return unreachable();
  if (result.reply->status == 401) {
    clearLocalPairing();
    assign(status_, kNotPaired, &AppModel::statusChanged);
    assign(lastError_, QString(), &AppModel::lastErrorChanged);
    updateSleepAssertion();
    return;
  }
  const auto body = jsonBody(result.reply->body);
  if (!body) return unreachable();
  if (result.reply->status != 200 || !body->is_object() || boolMember(*body, "ok") != true ||
      !boolMember(*body, "online")) {
    clearAccountDetails();
    assign(online_, false, &AppModel::onlineChanged);
    assign(status_, kStatusUnavailable, &AppModel::statusChanged);
    return;
  }
  applyAccountReply(*body);
}

void AppModel::applyAccountReply(const tidewick::Json& reply) {
  const auto text = [&reply](const char* key) { return stringMember(reply, key).value_or(QString()); };
  assign(online_, *boolMember(reply, "online"), &AppModel::onlineChanged);
  assign(accountDetails_, std::optional<CRMAccountDetails>(CRMAccountDetails(reply)), &AppModel::accountDetailsChanged);
  assign(fromNumber_, prettyFrom(stringMember(reply, "from_e164")), &AppModel::fromNumberChanged);
  assign(accountName_, text("account_name"), &AppModel::accountNameChanged);
  assign(companyName_, text("company_name"), &AppModel::companyNameChanged);

  const QString locationId = text("location_id");
  const auto prefs = defaults();
  if (!locationId.isEmpty() && locationId != lastLocationId_) {
    if (!lastLocationId_.isEmpty()) {
      // Another location: the previous one's local data and counts must go.
      clearLocalReviewData();
      assign(pendingReviewCount_, 0, &AppModel::pendingReviewCountChanged);
      assign(unreadableMessageCount_, std::optional<int>(), &AppModel::unreadableMessageCountChanged);
      assign(receiptReportErrorCount_, std::optional<int>(), &AppModel::receiptReportErrorCountChanged);
      setDiagnosticEvents(std::nullopt);
      assign(syncCountsUnavailable_, false, &AppModel::syncCountsUnavailableChanged);
    }
    assign(lastLocationId_, locationId, &AppModel::lastLocationIdChanged);
    loadConversationSyncMode();
    if (prefs) prefs->set_value(kLastLocationIdKey, platform::PlistValue{locationId});
  }
  if (!accountName_.isEmpty() && prefs) prefs->set_value(kLastAccountNameKey, platform::PlistValue{accountName_});

  assign(userName_, text("user_name"), &AppModel::userNameChanged);
  assign(userEmail_, text("user_email"), &AppModel::userEmailChanged);
  assign(userPhotoURL_, httpsOnly(stringMember(reply, "user_photo_url")), &AppModel::userPhotoURLChanged);
  assign(logoURL_, httpsOnly(stringMember(reply, "logo_url")), &AppModel::logoURLChanged);
  assign(conversationsURL_, httpsOnly(stringMember(reply, "conversations_url")), &AppModel::conversationsURLChanged);
  assign(subscriptionLabel_, text("subscription_label"), &AppModel::subscriptionLabelChanged);
  assign(billingStatus_, text("billing_status"), &AppModel::billingStatusChanged);
  assign(status_, statusByRule(online_ ? QStringLiteral("Online") : QStringLiteral("Mac is connecting…")),
         &AppModel::statusChanged);
  updateSleepAssertion();
}

// ---- Diagnostics report and incident upload ----

DiagnosticsReport AppModel::assembleDiagnosticsReport(std::int64_t now) const {
  DiagnosticsReport report;
  report.appVersion = appVersion_;
  report.build = build_;
  report.osVersion = osVersion_;
  report.checkedAt = now;
  report.accessibility = platform_.accessibility.process_trusted();
  report.messagesReadable = probeMessagesAccess();
  report.workerRunning = agentRunning(agent_);
  const bool selected = senderObservation().currentAddress(now) || messagesSetup().defaultSender;
  report.senderStatus = selected ? QStringLiteral("selected") : QStringLiteral("unavailable");
  if (!selected) report.senderReadIssue = messagesSetup().defaultSenderDiagnosticCode;
  report.settingsReadStatus = settingsReadStatus(senderObservation());
  if (senderObservation().checkedAt > 0) report.settingsReadAt = senderObservation().checkedAt;
  report.messagesAutomation = to_raw(messagesAutomation());
  report.updater = updater_.diagnostics();
  if (unreadableMessageCount_) report.unreadableCount = *unreadableMessageCount_;
  if (receiptReportErrorCount_) report.receiptErrorCount = *receiptReportErrorCount_;
  report.events = diagnosticEvents_;
  return report;
}

void AppModel::reportDiagnosticsIfNeeded(std::function<void()> done) {
  if (!token_ || diagnosticsSending_) return finished(done);
  // Compared without subtracting from the distant past, which would overflow.
  const std::int64_t now = platform_.clock.wall_ms();
  if (lastDiagnosticsAttempt_ > now - kDiagnosticsSpacingMs) return finished(done);
  const QString token = *token_;
  diagnosticsSending_ = true;
  const auto fail = [this, token, done] {
    diagnosticsSending_ = false;
    if (token_ == token) assign(diagnosticsStatus_, kReportFailed, &AppModel::diagnosticsStatusChanged);
    finished(done);
  };

  const DiagnosticsReport report = assembleDiagnosticsReport(now);
  QByteArray fingerprint;
  try {
    fingerprint = report.fingerprint();
  } catch (const std::exception&) {
    return fail();
  }
  if (lastDiagnosticsFingerprint_ == fingerprint && lastDiagnosticsSent_ > now - kUnchangedReportMs) {
    diagnosticsSending_ = false;
    return finished(done);
  }
  lastDiagnosticsAttempt_ = now;
  sendDiagnosticsReport(token, fingerprint, report, std::move(done));
}

void AppModel::sendDiagnosticsReport(const QString& token, const QByteArray& fingerprint,
                                     const DiagnosticsReport& report, std::function<void()> done) {
  auto request = bearerRequest("POST", cloudBase_ + QStringLiteral("/v1/devices/diagnostics"), token);
  request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
  request.time_limit = kDiagnosticsTimeLimit;
  try {
    request.body = QByteArray::fromStdString(tidewick::compact(report.toJson()));
  } catch (const std::exception&) {
    request.url = QUrl();
  }
  const auto settle = [this, token, fingerprint, done](bool accepted) {
    diagnosticsSending_ = false;
    // A reply for an earlier pairing changes nothing.
    if (token_ == token) {
      if (accepted) {
        const std::int64_t now = platform_.clock.wall_ms();
        assign(diagnosticsStatus_, QStringLiteral("Sent ") + utcDateText(now), &AppModel::diagnosticsStatusChanged);
        lastDiagnosticsFingerprint_ = fingerprint;
        lastDiagnosticsSent_ = now;
      } else {
        assign(diagnosticsStatus_, kReportFailed, &AppModel::diagnosticsStatusChanged);
      }
    }
    finished(done);
  };
  if (!request.url.isValid()) return settle(false);
  platform_.https.send(std::move(request), this, [settle](const platform::HttpResult& result) {
    const auto body = result.reply && result.reply->status == 200 ? jsonBody(result.reply->body) : std::nullopt;
    settle(body && isTrue(*body, "ok"));
  });
}

void AppModel::uploadIncidentsIfNeeded(std::function<void()> done) {
  if (!token_ || incidentsSending_) return finished(done);
  const std::int64_t now = platform_.clock.wall_ms();
  if (lastIncidentAttempt_ > now - kIncidentSpacingMs) return finished(done);
  const QString token = *token_;
  incidentsSending_ = true;
  lastIncidentAttempt_ = now;
  runner_.runNative(
      {QStringLiteral("diagnostics"), QStringLiteral("upload")}, std::nullopt, this,
      [this, token, done = std::move(done)](const ReviewOutcome<QByteArray>& outcome) {
        incidentsSending_ = false;
        if (token_ != token) return finished(done);
        std::optional<std::int64_t> uploaded;
        if (outcome.ok()) {
          const auto body = jsonBody(outcome.value());
          if (body && isTrue(*body, "ok") && member(*body, "uploaded") != nullptr) {
            uploaded = tidewick::as_int64(*member(*body, "uploaded"));
          }
        }
        const QString status = !uploaded || *uploaded < 0 ? kCrashReportsWaiting
                               : *uploaded == 0           ? kNoCrashReports
                                                          : kCrashReportsSent;
        assign(incidentStatus_, status, &AppModel::incidentStatusChanged);
        finished(done);
      },
      ReviewCommandRunner::kModelRunLimit);
}
