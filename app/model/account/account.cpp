/*
 * Holds what the service last said about this device's paired account and keeps it current.
 * refresh sends one bearer-token GET to /v1/devices/me and folds concurrent callers into that
 * request. finish sorts the reply into unreachable, unauthorized, unusable or usable, and only a
 * usable reply reaches apply. apply writes each field through assign, so a change signal fires
 * only when a value differs. The last account name is kept in the app's preferences so that
 * loadSavedName can show it before any reply arrives.
 */
#include "app/model/account/account.hpp"

#include <QRegularExpression>

#include <utility>

#include "app/model/common/cloud_exchange.hpp"
#include "app/model/messages_setup/messages_setup.hpp"

namespace {

const QString kCannotReach = QStringLiteral("Cannot reach Tidewick");
const QString kStatusUnavailable = QStringLiteral("Connection status unavailable");

// Addresses the app opens or loads are kept only as web pages.
QString httpsOnly(const std::optional<QString>& text) {
  // An absent address and one that fails any check both become the empty string, so callers get no
  // page rather than a non-web one.
  if (!text) return {};
  const QUrl url(*text, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() ? *text : QString();
}

void finished(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

CRMAccountDetails::CRMAccountDetails(const tidewick::Json& reply) {
  using cloud::stringMember;
  // A reply that is not a JSON object leaves every member unset and hasLocationNameField false.
  if (!reply.is_object()) return;
  agencyName = stringMember(reply, "agency_name");
  agencyLogoURL = stringMember(reply, "agency_logo_url");
  locationName = stringMember(reply, "location_name");
  planName = stringMember(reply, "marketplace_plan_name");
  marketplaceStatus = stringMember(reply, "marketplace_status_label");
  hasLocationNameField = reply.contains("location_name");

  const auto locationId = stringMember(reply, "location_id");
  const auto conversations = stringMember(reply, "conversations_url");
  static const QRegularExpression kLocationId(QStringLiteral("\\A[A-Za-z0-9]{20}\\z"));
  // marketplaceURL is derived only from a 20-character alphanumeric location id and a
  // conversations address that passes every check below. Any failure leaves it unset.
  if (!locationId || !conversations || !kLocationId.match(*locationId).hasMatch()) return;
  const QUrl url(*conversations, QUrl::StrictMode);
  // QUrl lower-cases the scheme, which must be written exactly so.
  if (!url.isValid() || !conversations->startsWith(QStringLiteral("https:"))) return;
  if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.port() != -1 || url.hasQuery() || url.hasFragment()) {
    return;
  }
  const QString prefix = QStringLiteral("/v2/location/") + *locationId;
  if (url.path(QUrl::FullyEncoded) != prefix + QStringLiteral("/conversations/conversations")) return;
  QUrl integration;
  integration.setScheme(QStringLiteral("https"));
  integration.setHost(url.host());
  integration.setPath(prefix + QStringLiteral("/integration"));
  marketplaceURL = integration;
}

Account::Account(platform::HttpsClient& https, platform::Preferences& preferences,
                 std::function<std::optional<QString>()> token, std::function<QString(const QString&)> statusByRule,
                 QObject* parent)
    : QObject(parent),
      https_(https),
      preferences_(preferences),
      token_(std::move(token)),
      statusByRule_(std::move(statusByRule)) {}

QString Account::prettyFrom(const std::optional<QString>& text) {
  return MessagesSetup::prettyAlias(text.value_or(QString()));
}

void Account::loadSavedName() {
  // A name already known from the service wins over the saved one.
  if (!accountName_.isEmpty()) return;
  const auto prefs = preferences_.domain(platform::kPreferencesDomain);
  if (!prefs) return;
  const auto saved = prefs->value(kLastAccountNameKey);
  // A saved value that is not text is ignored.
  if (saved && saved->string()) accountName_ = *saved->string();
}

void Account::refresh(const QString& cloudBase, std::function<void()> done) {
  // The outstanding request applies its reply, and this caller finishes with it.
  if (waiting_) {
    waiting_->push_back(std::move(done));
    return;
  }
  // Opening the list marks the request as out, and the first caller's done goes into it too.
  waiting_.emplace().push_back(std::move(done));
  const QString token = token_().value_or(QString());
  auto request = cloud::bearerRequest("GET", cloudBase + QStringLiteral("/v1/devices/me"), token);
  request.timeLimit = kTimeLimit;
  https_.send(std::move(request), this, [this, token](const platform::HttpResult& result) {
    // The list is taken and cleared before anything runs, so a caller whose done calls refresh
    // again starts a new request instead of joining the finished one.
    auto waiting = std::move(*waiting_);
    waiting_.reset();
    // A reply for an earlier pairing changes nothing.
    if (token_() == token) finish(result);
    // Every waiting caller is finished, whether or not the reply was applied.
    for (const auto& caller : waiting) finished(caller);
  });
}

void Account::finish(const platform::HttpResult& result) {
  const auto unreachable = [this] {
    clearDetails();
    Q_EMIT statusReported(statusByRule_(kCannotReach));
    Q_EMIT onlineReported(false);
  };
  // A result without a reply counts as unreachable, and so does a body that is not JSON.
  if (!result.reply) return unreachable();
  // A 401 only signals; the current fields and status stay as they were.
  if (result.reply->status == 401) {
    Q_EMIT unauthorized();
    return;
  }
  const auto body = cloud::jsonBody(result.reply->body);
  if (!body) return unreachable();
  // Any other status, a non-object body, ok not true, or no online member clears the fields.
  // Unlike the unreachable case, this sets the fixed status text and does not pass it through
  // statusByRule.
  if (result.reply->status != 200 || !body->is_object() || cloud::boolMember(*body, "ok") != true ||
      !cloud::boolMember(*body, "online")) {
    clearDetails();
    Q_EMIT onlineReported(false);
    Q_EMIT statusReported(kStatusUnavailable);
    return;
  }
  apply(*body);
}

void Account::apply(const tidewick::Json& reply) {
  const auto text = [&reply](const char* key) { return cloud::stringMember(reply, key).value_or(QString()); };
  // finish has already checked that online is present, so the dereference holds.
  const bool online = *cloud::boolMember(reply, "online");
  Q_EMIT onlineReported(online);
  assign(accountDetails_, std::optional<CRMAccountDetails>(CRMAccountDetails(reply)), &Account::accountDetailsChanged);
  assign(fromNumber_, prettyFrom(cloud::stringMember(reply, "from_e164")), &Account::fromNumberChanged);
  assign(accountName_, text("account_name"), &Account::accountNameChanged);
  assign(companyName_, text("company_name"), &Account::companyNameChanged);

  if (const QString locationId = text("location_id"); !locationId.isEmpty()) Q_EMIT locationReported(locationId);
  // Only a non-empty name is saved, so a reply without one keeps the earlier launch's name in
  // preferences.
  if (!accountName_.isEmpty()) {
    if (const auto prefs = preferences_.domain(platform::kPreferencesDomain)) {
      prefs->setValue(kLastAccountNameKey, platform::PlistValue{accountName_});
    }
  }

  assign(userName_, text("user_name"), &Account::userNameChanged);
  assign(userEmail_, text("user_email"), &Account::userEmailChanged);
  assign(userPhotoURL_, httpsOnly(cloud::stringMember(reply, "user_photo_url")), &Account::userPhotoURLChanged);
  assign(logoURL_, httpsOnly(cloud::stringMember(reply, "logo_url")), &Account::logoURLChanged);
  assign(conversationsURL_, httpsOnly(cloud::stringMember(reply, "conversations_url")),
         &Account::conversationsURLChanged);
  assign(subscriptionLabel_, text("subscription_label"), &Account::subscriptionLabelChanged);
  assign(billingStatus_, text("billing_status"), &Account::billingStatusChanged);
  // A reply with online false still gets here and produces the connecting text.
  Q_EMIT statusReported(statusByRule_(online ? QStringLiteral("Online") : QStringLiteral("Mac is connecting…")));
  Q_EMIT applied();
}

void Account::clearDetails() {
  assign(accountDetails_, std::optional<CRMAccountDetails>(), &Account::accountDetailsChanged);
  assign(accountName_, QString(), &Account::accountNameChanged);
  assign(companyName_, QString(), &Account::companyNameChanged);
  assign(userName_, QString(), &Account::userNameChanged);
  assign(userEmail_, QString(), &Account::userEmailChanged);
  assign(userPhotoURL_, QString(), &Account::userPhotoURLChanged);
  assign(logoURL_, QString(), &Account::logoURLChanged);
  assign(conversationsURL_, QString(), &Account::conversationsURLChanged);
  assign(subscriptionLabel_, QString(), &Account::subscriptionLabelChanged);
  assign(billingStatus_, QString(), &Account::billingStatusChanged);
}

void Account::forget() {
  clearDetails();
  // The next loadSavedName then finds nothing to restore.
  if (const auto prefs = preferences_.domain(platform::kPreferencesDomain)) prefs->remove(kLastAccountNameKey);
}

// Restores the placeholder the number starts with.
void Account::clearSendingNumber() { assign(fromNumber_, QStringLiteral("—"), &Account::fromNumberChanged); }
