// The update feed: its reader on any body, the updater's whole check on a
// reply from the service (launch and manual), and the version order
// AutoUpdate::isNewer. Checks that an offer the reader accepts has the shape
// it promises and reads back equal when written again, that every check ends
// with the outcome its reply calls for in a history that decodes to what the
// updater holds, and that isNewer is an order: never both ways, never a
// version newer than itself, and transitive across feed-shaped builds.
// (It is not transitive in general: "-10" and "-9" order as integers while
// "-9a" orders as numeric text, so three such builds can go round in a circle;
// the running app's build is always plain digits.)
#include <QFile>

#include <algorithm>
#include <array>
#include <vector>

#include "app/model/updater/auto_update_failure.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fuzz/app_model_rig.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tidewick::Json;
using updater_detail::FeedOffer;
using updater_detail::UpdateFailure;

// The running app of the checks.
const QString kVersion = QStringLiteral("1.4.0");
const QString kBuild = QStringLiteral("140");

bool isDigits(const QString& text, qsizetype min, qsizetype max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

std::optional<FeedOffer> offerOf(const QByteArray& body) {
  try {
    return updater_detail::readFeedOffer(body);
  } catch (const UpdateFailure& failure) {
    fuzz::check(failure.error == AutoUpdate::UpdateError::invalidFeed, "a refused feed is an invalid feed");
    return std::nullopt;
  }
}

bool operator==(const FeedOffer& a, const FeedOffer& b) {
  return a.version == b.version && a.url == b.url && a.build == b.build && a.sha256 == b.sha256 &&
         a.releasedAt == b.releasedAt;
}

void checkOffer(const FeedOffer& offer) {
  const QUrl url(offer.url, QUrl::StrictMode);
  fuzz::check(!offer.version.isEmpty(), "an offer has a version");
  fuzz::check(
      offer.url.startsWith(QStringLiteral("https:")) && url.isValid() && url.scheme() == QStringLiteral("https"),
      "an offer's download is an https URL");
  fuzz::check(isDigits(offer.build, 1, 20), "an offer's build is 1 to 20 digits");
  fuzz::check(offer.sha256.size() == 64 && std::all_of(offer.sha256.begin(), offer.sha256.end(),
                                                       [](QChar c) {
                                                         return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                                                                (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
                                                       }),
              "an offer's SHA-256 is 64 lower-case hex digits");
  // The offer as the service would write it reads back equal.
  Json written = {{"ok", true},
                  {"version", offer.version.toStdString()},
                  {"url", offer.url.toStdString()},
                  {"build", offer.build.toStdString()},
                  {"sha256", offer.sha256.toStdString()}};
  if (offer.releasedAt) written["releasedAt"] = offer.releasedAt->toStdString();
  const std::optional<FeedOffer> again = offerOf(QByteArray::fromStdString(written.dump()));
  fuzz::check(again && *again == offer, "an offer written back reads back equal");
}

// ---- The version order ----

struct Release {
  QString version;
  QString build;
};

bool newer(const Release& a, const Release& b) { return AutoUpdate::isNewer(a.version, a.build, b.version, b.build); }

void checkOrder(const std::vector<Release>& releases) {
  for (const Release& a : releases) {
    fuzz::check(!newer(a, a), "no release is newer than itself");
    for (const Release& b : releases) {
      fuzz::check(!(newer(a, b) && newer(b, a)), "two releases are never newer than each other");
    }
  }
  // The order is transitive where builds are the feed's kind (or all absent).
  // Builds that differ only in leading zeros ("007", "7") are equally new
  // whatever the versions, while one build text lets the versions decide:
  // "equally new" is transitive only without such zeros.
  const bool feedBuilds = std::all_of(releases.begin(), releases.end(), [](const Release& r) {
    return isDigits(r.build, 1, 20) && (r.build.size() == 1 || r.build.front() != QLatin1Char('0'));
  });
  const bool noBuilds =
      std::all_of(releases.begin(), releases.end(), [](const Release& r) { return r.build.isEmpty(); });
  if (!feedBuilds && !noBuilds) return;
  for (const Release& a : releases) {
    for (const Release& b : releases) {
      for (const Release& c : releases) {
        if (newer(a, b) && newer(b, c)) fuzz::check(newer(a, c), "newer is transitive");
        // Neither newer than the other: equally new, which is transitive too.
        if (!newer(a, b) && !newer(b, a) && !newer(b, c) && !newer(c, b)) {
          fuzz::check(!newer(a, c) && !newer(c, a), "equally new is transitive");
        }
      }
    }
  }
}

// ---- The updater's check ----

platform::HttpResult feedReply(unsigned status, const QByteArray& body) {
  static constexpr int kStatuses[] = {200, 200, 200, 200, 200, 200, 404, 0};
  const int code = kStatuses[status % std::size(kStatuses)];
  if (code == 0) return {std::nullopt, platform::HttpFailure::network, QStringLiteral("refused")};
  return platform::FakeHttpsClient::reply(code, body);
}

QString expectedOutcome(const platform::HttpResult& result, const std::optional<FeedOffer>& offer, bool manual,
                        bool automatic) {
  if (!result.reply) return QStringLiteral("feed_network");
  if (result.reply->status != 200) return QStringLiteral("feed_http");
  if (!offer) return QStringLiteral("invalid_feed");
  if (!AutoUpdate::isNewer(offer->version, offer->build, kVersion, kBuild)) return QStringLiteral("current");
  if (!automatic && !manual) return QStringLiteral("automatic_off");
  // The fuzz bundle is in no install folder.
  return QStringLiteral("unsupported_location");
}

void updaterCheck(const platform::HttpResult& result, bool automatic) {
  fuzz::AppModelRig rig;
  AutoUpdate& updater = rig.updater;
  updater.setInstallsAutomatically(automatic);
  updater.start(DeviceSession::canonicalCloudBase);
  const std::optional<FeedOffer> offer =
      result.reply && result.reply->status == 200 ? offerOf(result.reply->body) : std::nullopt;
  for (const bool manual : {false, true}) {
    if (manual) {
      updater.check(QStringLiteral("manual"));
    } else {
      fuzz::drainEvents();  // the launch check
    }
    fuzz::check(updater.inProgress() && rig.updateFeed.unanswered() == 1, "a check asks the feed");
    const std::size_t alerts = rig.updateAlert.requests.size();
    fuzz::check(rig.updateFeed.answer(result), "the feed request is answered");
    fuzz::drainEvents();
    fuzz::check(!updater.inProgress() && rig.updateFeed.unanswered() == 0, "a check ends with its reply");
    const UpdaterDiagnostics held = updater.diagnostics();
    fuzz::check(held.lastCheck.has_value(), "a check is recorded");
    const QString outcome = expectedOutcome(result, offer, manual, automatic);
    if (held.lastCheck->outcome != outcome) {
      std::fprintf(stderr, "outcome %s, expected %s\n", qPrintable(held.lastCheck->outcome), qPrintable(outcome));
    }
    fuzz::check(held.lastCheck->outcome == outcome, "a check ends with the outcome its reply calls for");
    if (offer) fuzz::check(held.lastCheck->targetBuild == offer->build, "the check names the offered build");
    const bool alerted = manual && outcome == QStringLiteral("current");
    fuzz::check(rig.updateAlert.requests.size() == alerts + (alerted ? 1 : 0),
                "only a manual check that is current alerts");
    if (alerted) {
      fuzz::check(rig.updateAlert.requests.back().informative.contains(QStringLiteral("Tidewick ") + offer->version),
                  "the alert names the offered version");
    }
    // The stored history decodes to what the updater holds.
    const auto stored = rig.preferences.domains[platform::kPreferencesDomain].find(AutoUpdate::historyKey);
    fuzz::check(stored != rig.preferences.domains[platform::kPreferencesDomain].end() && stored->second.data(),
                "the history is stored as data");
    fuzz::check(AutoUpdate::decodeHistory(*stored->second.data()).toJson() == held.toJson(),
                "the stored history decodes to the updater's");
  }
}

std::vector<Release> releases(std::string_view input) {
  std::vector<QString> parts;
  while (parts.size() < 6) {
    const std::size_t end = input.find('\0');
    parts.push_back(QString::fromUtf8(input.substr(0, end)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  parts.resize(6);
  return {{parts[0], parts[1]}, {parts[2], parts[3]}, {parts[4], parts[5]}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::startQt();
  const std::filesystem::path contents = fuzz::scratch() / "Tidewick.app" / "Contents";
  std::filesystem::create_directories(contents);
  QFile info(QString::fromStdString((contents / "Info.plist").string()));
  fuzz::check(info.open(QIODevice::WriteOnly), "the bundle's Info.plist can be written");
  info.write(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
      "<key>CFBundleShortVersionString</key><string>1.4.0</string>\n"
      "<key>CFBundleVersion</key><string>140</string>\n</dict></plist>\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  switch (fuzz::pick(input, 3)) {
    case 0: {
      const QByteArray body(input.data(), static_cast<qsizetype>(input.size()));
      if (const std::optional<FeedOffer> offer = offerOf(body)) {
        checkOffer(*offer);
        checkOrder({{offer->version, offer->build}, {kVersion, kBuild}});
      }
      break;
    }
    case 1: {
      const unsigned choice = fuzz::pick(input, 16);
      updaterCheck(feedReply(choice, QByteArray(input.data(), static_cast<qsizetype>(input.size()))), choice & 8);
      break;
    }
    default:
      checkOrder(releases(input));
      break;
  }
  return 0;
}
