/*
 * Holds the service base, the device token and the last location for this Mac, and keeps them in
 * the app's preferences domain and the keychain. start must run first: it copies the legacy
 * preference keys once, settles the base against the approved hosts, recovers the token from the
 * keychain or older places, then reads the location. Later calls each change one piece and emit a
 * signal only when the observable value changes. When the preferences domain is unavailable, its
 * reads give none and its writes are skipped.
 */
#include "app/model/pairing/device_session.hpp"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <array>
#include <chrono>
#include <utility>

#include "app/model/common/cloud_exchange.hpp"

const QString DeviceSession::canonicalCloudBase = QStringLiteral(TIDEWICK_CLOUD_BASE);
const QString DeviceSession::legacyCloudBase = QStringLiteral(TIDEWICK_LEGACY_CLOUD_BASE);

namespace {

// The keys carried over from earlier builds, in order.
const std::array<QString, 5> kLegacyKeys = {QStringLiteral("cloudBase"), QStringLiteral("deviceToken"),
                                            QStringLiteral("lastLocationId"), QStringLiteral("lastAccountName"),
                                            QStringLiteral("keepAwake")};

// A missing domain, a missing key and a non-string value all read as none.
std::optional<QString> stringValue(const platform::PreferencesDomain* domain, const QString& key) {
  if (domain == nullptr) return std::nullopt;
  const auto value = domain->value(key);
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

// Gives the lower-cased host of a built-in base, or an empty string when the base does not parse;
// the caller skips empty results.
QString hostOf(const QString& base) { return QUrl(base, QUrl::StrictMode).host().toLower(); }

// Extra hosts approved on any port in test builds, so tests and the local run
// can use the cloud stand-in.
QStringList testCloudHosts() {
#ifdef TIDEWICK_TEST_CLOUD_HOSTS
  // Separators may be any run of commas, semicolons or spaces, so "a.test, b.test" gives two
  // hosts; the hosts are lower-cased to match the lower-cased host in approvedCloudBase.
  return QStringLiteral(TIDEWICK_TEST_CLOUD_HOSTS)
      .toLower()
      .split(QRegularExpression(QStringLiteral("[,; ]+")), Qt::SkipEmptyParts);
#else
  return {};
#endif
}

}  // namespace

DeviceSession::DeviceSession(platform::Preferences& preferences, platform::Keychain& keychain,
                             platform::HttpsClient& https, std::filesystem::path home, QObject* parent)
    : QObject(parent), preferences_(preferences), https_(https), credentials_(keychain, std::move(home)) {}

std::unique_ptr<platform::PreferencesDomain> DeviceSession::defaults() const {
  return preferences_.domain(platform::kPreferencesDomain);
}

void DeviceSession::start() {
  migrateLegacyPreferencesIfNeeded();
  resolveCloudBase();
  recoverDeviceToken();
  const auto prefs = defaults();
  lastLocationId_ = stringValue(prefs.get(), kLastLocationIdKey).value_or(QString());
}

void DeviceSession::migrateLegacyPreferencesIfNeeded() {
  // When both domain names are the same, there is nothing to carry over.
  if (platform::kLegacyPreferencesDomain == platform::kPreferencesDomain) return;
  const auto standard = defaults();
  const auto legacy = preferences_.domain(platform::kLegacyPreferencesDomain);
  if (!standard || !legacy) return;
  if (standard->hasValue(kLegacyPreferencesMigratedKey)) return;
  for (const QString& key : kLegacyKeys) {
    // A key already set in the current domain keeps its value; only missing keys are copied from
    // the legacy domain.
    if (standard->hasValue(key)) continue;
    if (const auto value = legacy->value(key)) standard->setValue(key, *value);
  }
  // The marker is written even when no key was copied.
  standard->setValue(kLegacyPreferencesMigratedKey, platform::PlistValue{true});
}

void DeviceSession::resolveCloudBase() {
  const auto prefs = defaults();
  // A missing or unapproved stored base falls back to the canonical one, and the result is written
  // back, so a built-in host stored with a trailing slash is saved again without it.
  cloudBase_ = approvedCloudBase(stringValue(prefs.get(), kCloudBaseKey)).value_or(canonicalCloudBase);
  if (prefs) prefs->setValue(kCloudBaseKey, platform::PlistValue{cloudBase_});
}

void DeviceSession::recoverDeviceToken() {
  // Sources are tried in order: the current keychain item, agent.json, the former keychain item,
  // then the legacy preference. A token found in an older place counts only once it has been saved
  // into the current item.
  token_ = credentials_.readDeviceToken();
  if (!token_) {
    const auto found = credentials_.readAgentDeviceToken();
    if (found && credentials_.saveDeviceToken(*found)) token_ = found;
  }
  if (!token_) {
    const auto found = credentials_.readDeviceToken(DeviceCredentials::legacyKeychainService);
    if (found && credentials_.saveDeviceToken(*found)) {
      token_ = found;
      // The former item is deleted only after the copy succeeded, so a failed save leaves it in
      // place for the next launch.
      credentials_.deleteDeviceToken(DeviceCredentials::legacyKeychainService);
    }
  }
  const auto prefs = defaults();
  if (!token_) {
    const auto found = stringValue(prefs.get(), kDeviceTokenKey);
    // The preference value is checked here because stringValue, unlike the credential readers,
    // does not validate it.
    if (found && DeviceCredentials::isUsableToken(*found) && credentials_.saveDeviceToken(*found)) token_ = found;
  }
  // The preference copy is removed on every launch, whether it was used, unusable or absent.
  if (prefs) prefs->remove(kDeviceTokenKey);
}

std::optional<QString> DeviceSession::approvedCloudBase(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QUrl url(*text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme().toLower() != QStringLiteral("https")) return std::nullopt;
  if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() || url.hasFragment()) {
    return std::nullopt;
  }
  // QUrl drops an empty user name ("https://@host"), so look at the authority as written.
  if (text->section(QStringLiteral("://"), 1).section(QLatin1Char('/'), 0, 0).contains(QLatin1Char('@'))) {
    return std::nullopt;
  }
  const QString host = url.host().toLower();
  if (host.isEmpty()) return std::nullopt;
  QString path = url.path();
  while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (!path.isEmpty()) return std::nullopt;

  QStringList builtIn;
  for (const QString& base : {canonicalCloudBase, legacyCloudBase}) {
    if (const QString known = hostOf(base); !known.isEmpty()) builtIn << known;
  }
  if (builtIn.contains(host) && url.port() == -1) return QStringLiteral("https://") + host;
  if (testCloudHosts().contains(host)) {
    return QStringLiteral("https://") + host +
           (url.port() == -1 ? QString() : QStringLiteral(":") + QString::number(url.port()));
  }
  return std::nullopt;
}

bool DeviceSession::switchCloudBase(const QString& text) {
  const auto approved = approvedCloudBase(text);
  if (!approved) return false;
  // The signal fires only on a real change, but the approved value is saved to preferences either
  // way.
  if (cloudBase_ != *approved) {
    cloudBase_ = *approved;
    Q_EMIT cloudBaseChanged();
  }
  if (const auto prefs = defaults()) prefs->setValue(kCloudBaseKey, platform::PlistValue{cloudBase_});
  return true;
}

void DeviceSession::adoptToken(const QString& token) {
  const auto prefs = defaults();
  // setToken emits pairedChanged only on the step from unpaired to paired.
  setToken(token);
  if (prefs) {
    prefs->remove(kDeviceTokenKey);
    prefs->setValue(kCloudBaseKey, platform::PlistValue{cloudBase_});
  }
}

void DeviceSession::sendUnpair() const {
  if (!token_) return;
  platform::HttpRequest request =
      cloud::bearerRequest("POST", cloudBase_ + QStringLiteral("/v1/devices/unpair"), *token_);
  request.timeLimit = std::chrono::seconds(60);
  // The request is sent only when the URL built from the base is valid; the empty callback ignores
  // the answer.
  if (request.url.isValid()) https_.send(std::move(request), nullptr, [](const platform::HttpResult&) {});
}

void DeviceSession::forgetToken() {
  // The token is cleared first, so pairedChanged fires before the keychain items and the
  // preference are removed.
  setToken(std::nullopt);
  credentials_.deleteDeviceToken();
  if (const auto prefs = defaults()) prefs->remove(kDeviceTokenKey);
}

void DeviceSession::setToken(std::optional<QString> token) {
  const bool wasPaired = paired();
  token_ = std::move(token);
  // Only the paired state is compared, so replacing one token with another emits nothing.
  if (paired() != wasPaired) Q_EMIT pairedChanged();
}

void DeviceSession::setLastLocationId(const QString& locationId) {
  // This changes the value in memory only; saveLastLocationId persists it separately.
  if (lastLocationId_ == locationId) return;
  lastLocationId_ = locationId;
  Q_EMIT lastLocationIdChanged();
}

void DeviceSession::saveLastLocationId(const QString& locationId) const {
  if (const auto prefs = defaults()) prefs->setValue(kLastLocationIdKey, platform::PlistValue{locationId});
}
