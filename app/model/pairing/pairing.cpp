/*
 * Exchanges a pairing code for a device token and tracks the result as one PairingState value. The
 * form's code lives apart from that value, and each state edit goes through change, which edits a
 * copy and emits stateChanged only when the copy differs. pair posts the stripped code and the
 * computer's label, and finish reads the JSON reply. A usable token goes to the Adopt callback,
 * whose answer either raises the timed success banner or reports the storage error; any other
 * reply reports an error and closes. Each path through pair and finish ends by calling
 * finished(done).
 */
#include "app/model/pairing/pairing.hpp"

#include <QUrlQuery>

#include <utility>

#include "app/model/common/cloud_exchange.hpp"
#include "app/model/pairing/device_credentials.hpp"
#include "common/json.hpp"

namespace {

const QString kPairing = QStringLiteral("Pairing…");
const QString kConnecting = QStringLiteral("Connecting…");
const QString kUnreachable = QStringLiteral("Could not reach Tidewick.");
const QString kKeychainFailed = QStringLiteral("Tidewick could not store the connection securely.");
const QString kBadCode = QStringLiteral("Get a new pairing code from your CRM.");
const QString kNotConfirmed = QStringLiteral("Tidewick couldn\u2019t confirm pairing. Check the app in your CRM.");

// Drops every character QChar::isSpace accepts, inner ones included, so a pasted "AB 12\n" becomes
// "AB12" where trimmed() would keep the inner space.
QString withoutWhitespace(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (const QChar c : text) {
    if (!c.isSpace()) kept.append(c);
  }
  return kept;
}

// pair's done defaults to nullptr, so an empty function is skipped rather than called.
void finished(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

// Scans the fully decoded items for each name and returns the first match, or an empty string when
// absent. For example, "?code=AB%2012&code=X" decodes to "AB 12", which strips to code "AB12". The
// cloud value is kept as it is.
PairingLink PairingLink::read(const QUrl& url) {
  const QUrlQuery query(url);
  const auto item = [&query](const QString& name) -> QString {
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
      if (key == name) return value;
    }
    return {};
  };
  return {item(QStringLiteral("cloud")), withoutWhitespace(item(QStringLiteral("code")))};
}

Pairing::Pairing(platform::Clock& clock, platform::HttpsClient& https, const platform::ComputerName& computerName,
                 Adopt adopt, QObject* parent)
    : QObject(parent), clock_(clock), https_(https), computerName_(computerName), adopt_(std::move(adopt)) {}

// The defaulted operator== compares all five fields, so an edit that changes nothing emits
// nothing.
void Pairing::setState(const PairingState& state) {
  if (state == state_) return;
  state_ = state;
  Q_EMIT stateChanged();
}

// Several fields changed in one lambda still produce at most one stateChanged.
void Pairing::change(const std::function<void(PairingState&)>& edit) {
  PairingState next = state_;
  edit(next);
  setState(next);
}

// An unchanged code returns before codeFromLink is touched, so setting the link's own code again
// keeps it marked as from a link.
void Pairing::setCode(const QString& code) {
  if (code == code_) return;
  // A code the user changed is no longer the one a link brought.
  change([](PairingState& next) { next.codeFromLink = false; });
  assignCode(code);
}

void Pairing::clearCode() { assignCode(QString()); }

// Shared by the user's edits, links, clearing and success; unlike setCode it leaves codeFromLink
// as it is.
void Pairing::assignCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  Q_EMIT codeChanged();
}

void Pairing::fillFromLink(const QString& code) {
  // Any page can open a link: it only fills in the form, and the user's Pair
  // decides whether this Mac pairs with it.
  assignCode(code);
  // activationRequested goes out even for an empty code; only a non-empty code marks codeFromLink
  // and asks for the panel.
  Q_EMIT activationRequested();
  change([&code](PairingState& next) { next.codeFromLink = !code.isEmpty(); });
  if (!code.isEmpty()) Q_EMIT panelRequested();
}

void Pairing::pair(const QString& cloudBase, std::function<void()> done) {
  // The previous error is cleared and the attempt marked under way before the checks below, which
  // may end it at once.
  Q_EMIT errorReported(QString());
  change([](PairingState& next) {
    next.codeFromLink = false;
    next.underWay = true;
  });
  Q_EMIT statusReported(kPairing);
  Q_EMIT panelRequested();

  // setCode stores what the user typed, spaces included, so the code is stripped again here.
  const QString code = withoutWhitespace(code_);
  // With nothing to send, the display of pairing ends and the user is sent to the setup page
  // instead.
  if (code.isEmpty()) {
    change([](PairingState& next) { next.underWay = false; });
    Q_EMIT setupPageRequested();
    return finished(done);
  }
  // The outstanding request finishes the pairing state.
  if (state_.requestOut) return finished(done);
  // Set before sending, so a second Pair while this request is out stops at the check above.
  change([](PairingState& next) { next.requestOut = true; });

  platform::HttpRequest request;
  request.method = "POST";
  request.url = QUrl(cloudBase + QStringLiteral("/v1/devices/pair"), QUrl::StrictMode);
  request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
  tidewick::Json body = {{"code", code.toStdString()}, {"label", computerName_.read().toStdString()}};
  request.body = QByteArray::fromStdString(tidewick::compact(body));
  request.timeLimit = kTimeLimit;
  // An invalid URL is finished as a network failure with no reply, which takes finish's
  // unreachable path.
  if (!request.url.isValid()) {
    finish({std::nullopt, platform::HttpFailure::network, QStringLiteral("no pairing URL")}, done);
    return;
  }
  https_.send(std::move(request), this,
              [this, done = std::move(done)](const platform::HttpResult& result) { finish(result, done); });
}

void Pairing::finish(const platform::HttpResult& result, const std::function<void()>& done) {
  // No reply at all, or a body that jsonBody yields nothing for, counts as unreachable whatever
  // the status.
  const auto body = result.reply ? cloud::jsonBody(result.reply->body) : std::nullopt;
  if (!body) {
    Q_EMIT errorReported(kUnreachable);
    close();
    return finished(done);
  }
  // A token that could not go into a header line as it is counts as a malformed reply.
  const auto token = cloud::stringMember(*body, "token");
  // Success needs all four: status 200, ok exactly true, a token string, and isUsableToken. For
  // example, 200 with ok true but no token falls through to kNotConfirmed.
  if (result.reply->status == 200 && cloud::boolMember(*body, "ok") == true && token &&
      DeviceCredentials::isUsableToken(*token)) {
    // A reply without location_id still adopts. requestOut stays set until the callback answers,
    // so a Pair pressed meanwhile returns early.
    adopt_(*token, cloud::stringMember(*body, "location_id"), [this, done](bool adopted) {
      if (adopted) {
        showSuccess();
      } else {
        // A previous token stays in use.
        Q_EMIT errorReported(kKeychainFailed);
        close();
      }
      finished(done);
    });
    return;
  }
  // Only status 400 with error "bad_code" asks for a new code; any other failure, including a 400
  // with another error, gets kNotConfirmed.
  const bool badCode = result.reply->status == 400 && cloud::stringMember(*body, "error") == QStringLiteral("bad_code");
  Q_EMIT errorReported(badCode ? kBadCode : kNotConfirmed);
  close();
  finished(done);
}

// Clears the form through assignCode, so codeFromLink is untouched here; underWay and requestOut
// clear in the same state edit that raises the banner.
void Pairing::showSuccess() {
  clearCode();
  Q_EMIT errorReported(QString());
  change([](PairingState& next) {
    next.underWay = false;
    next.requestOut = false;
    next.successShown = true;
    ++next.successCount;
  });
  Q_EMIT statusReported(kConnecting);
  Q_EMIT succeeded();
  // Each success shows its own banner; nothing cancels it.
  clock_.after(kSuccessShown, this, [this] {
    change([](PairingState& next) { next.successShown = false; });
    Q_EMIT successEnded();
  });
}

// requestOut always clears. underWay clears only when no banner is up, which keeps a Pair that
// failed beside the banner under way.
void Pairing::close() {
  change([](PairingState& next) {
    next.requestOut = false;
    if (!next.successShown) next.underWay = false;
  });
}
