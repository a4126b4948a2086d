// tidewick: links, which any web page can open: the start argument's link
// (launchURL) or a later start's hand-over line, then the model's own link
// handling with its check of the service base a pairing link carries.
// Checks that a link only ever fills in the pairing form, that the service
// base it leaves is an approved one that the pairing request goes to, and
// that a link handed over from a later start acts as it does at launch.
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include "app/model/shell/app_links.hpp"
#include "fuzz/app_model_rig.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

const QString kUnapproved = QStringLiteral("This pairing link is not from an approved Tidewick service.");
// The longest hand-over line the running app takes.
constexpr qsizetype kLongestLink = 8192;

struct Outcome {
  QString cloudBase;
  QString pairingCode;
  bool codeFromLink = false;
  QString lastError;
  int reviews = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome(const AppModel& model, int reviews) {
  return {model.cloudBase(), model.pairingCode(), model.pairingCodeFromLink(), model.lastError(), reviews};
}

QString hostOf(const QString& base) { return QUrl(base, QUrl::StrictMode).host().toLower(); }

// The fuzz preset approves no test hosts: only the built-in bases' hosts, on the default port.
void checkApprovedBase(const QString& base) {
  const QUrl url(base, QUrl::StrictMode);
  fuzz::check(url.isValid() && base.startsWith(QStringLiteral("https://")), "the service base is an https URL");
  const QString host = url.host();
  fuzz::check(host == hostOf(DeviceSession::canonicalCloudBase) || host == hostOf(DeviceSession::legacyCloudBase),
              "the service base's host is a built-in one");
  fuzz::check(
      url.port() == -1 && url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment(),
      "the service base is an origin only");
  // The pairing request is made by appending its path to the base.
  const QUrl pairing(base + QStringLiteral("/v1/devices/pair"), QUrl::StrictMode);
  fuzz::check(pairing.isValid() && pairing.scheme() == QStringLiteral("https") && pairing.host() == host &&
                  pairing.port() == -1 && pairing.path() == QStringLiteral("/v1/devices/pair"),
              "the pairing request goes to the approved host");
}

// One fresh model handles `url`; its outcome is checked and returned.
Outcome handled(const QUrl& url) {
  fuzz::AppModelRig rig;
  AppModel& model = rig.start();
  int reviews = 0;
  QObject::connect(&model, &AppModel::conversationReviewRequested, &model, [&reviews] { ++reviews; });
  const Outcome before = outcome(model, 0);
  model.handle(url);
  const Outcome after = outcome(model, reviews);

  if (url.scheme().toLower() != QStringLiteral("tidewick")) {
    fuzz::check(after == before, "a link of another scheme changes nothing");
    return after;
  }
  if (isReviewLink(url)) {
    fuzz::check(after == Outcome{before.cloudBase, before.pairingCode, before.codeFromLink, before.lastError, 1},
                "a review link only opens the review window");
    return after;
  }
  fuzz::check(reviews == 0, "only a review link opens the review window");
  if (after.lastError == kUnapproved) {
    fuzz::check(after == Outcome{before.cloudBase, before.pairingCode, before.codeFromLink, kUnapproved, 0},
                "a link of an unapproved service changes nothing else");
    return after;
  }
  fuzz::check(after.lastError.isEmpty(), "a pairing link sets no other error");
  checkApprovedBase(after.cloudBase);
  const auto stored = rig.preferences.domains[platform::kPreferencesDomain].find(DeviceSession::kCloudBaseKey);
  fuzz::check(stored != rig.preferences.domains[platform::kPreferencesDomain].end() &&
                  stored->second == platform::PlistValue{after.cloudBase},
              "the stored service base is the one in use");
  for (const QChar c : after.pairingCode) fuzz::check(!c.isSpace(), "a pairing code holds no white space");
  fuzz::check(after.codeFromLink == !after.pairingCode.isEmpty(), "a code from a link is marked as such");
  fuzz::check(!model.isPairing() && rig.https.requests.empty(), "a link never pairs on its own");

  // The same link again changes nothing.
  model.handle(url);
  fuzz::check(outcome(model, reviews) == after, "a link handled twice acts once");
  // A link carrying the base in use approves it as itself.
  QUrl again(QStringLiteral("tidewick://pair"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("cloud"), QString::fromLatin1(QUrl::toPercentEncoding(after.cloudBase)));
  again.setQuery(query);
  model.handle(again);
  fuzz::check(model.cloudBase() == after.cloudBase && model.lastError().isEmpty(),
              "the base in use approves as itself");
  return after;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::startQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const unsigned route = fuzz::pick(input, 2);
  const QByteArray bytes(input.data(), static_cast<qsizetype>(input.size()));
  if (route == 0) {
    // The start argument, as the app's entry finds it.
    const QStringList arguments = {QStringLiteral("/opt/Tidewick.app/Contents/MacOS/Tidewick"), QStringLiteral("--url"),
                                   QString::fromUtf8(bytes)};
    const std::optional<QUrl> url = launchURL(arguments);
    if (!url) return 0;
    fuzz::check(url->isValid() && !url->isEmpty(), "a launch link is a URL");
    const Outcome atLaunch = handled(*url);
    // A later start hands the same link over as its encoded line.
    const QByteArray line = url->toEncoded();
    if (line.size() > kLongestLink) return 0;
    fuzz::check(!line.contains('\n'), "a handed-over link is one line");
    const Outcome handedOver = handled(QUrl::fromEncoded(line, QUrl::StrictMode));
    if (!(handedOver == atLaunch)) {
      std::fprintf(stderr, "line %s\ncode at launch %s\ncode handed over %s\n", line.constData(),
                   atLaunch.pairingCode.toUtf8().toHex(' ').constData(),
                   handedOver.pairingCode.toUtf8().toHex(' ').constData());
    }
    fuzz::check(handedOver == atLaunch, "a handed-over link acts as at launch");
  } else {
    // The running app's side of a hand-over: one line, within the limit.
    if (bytes.contains('\n') || bytes.size() > kLongestLink) return 0;
    const QUrl url = QUrl::fromEncoded(bytes, QUrl::StrictMode);
    if (url.isEmpty()) return 0;
    (void)handled(url);
  }
  return 0;
}
