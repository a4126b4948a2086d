/*
 * Drives one chat's reaction and open-in-Messages actions. send runs the agent's tapback command
 * and turns its confirmation into a notice. openChat asks the agent for the chat's identifier,
 * builds an sms URL through percentEncoded and messagesURL, and hands that URL to the workspace.
 * Both actions share busy_, which is set before the command runs and cleared once the outcome is
 * handled. A failed tapback sets uncertain_, and send checks it first, so every later reaction
 * from this object is refused.
 */
#include "app/model/review/conversation_tapbacks.hpp"

#include <QPointer>

#include <string>

#include "app/model/common/json_fields.hpp"
#include "app/model/common/random_uuid.hpp"
#include "common/unicode.hpp"

// The table is built once, on the first call, and returned by reference; callers see the entries
// in this order.
const std::array<ConversationTapbacks::Reaction, 6>& ConversationTapbacks::reactions() {
  static const std::array<Reaction, 6> table = {{
      {QStringLiteral("love"), QStringLiteral("Heart")},
      {QStringLiteral("like"), QStringLiteral("Thumbs up")},
      {QStringLiteral("dislike"), QStringLiteral("Thumbs down")},
      {QStringLiteral("laugh"), QStringLiteral("Laugh")},
      {QStringLiteral("emphasis"), QStringLiteral("Exclamation")},
      {QStringLiteral("question"), QStringLiteral("Question")},
  }};
  return table;
}

// Requires an object with a targetText string. An empty string passes here, and send then falls
// back to kAdded.
ConversationTapbacks::Confirmation ConversationTapbacks::Confirmation::fromJson(const tidewick::Json& object) {
  json_fields::requireObject(object, "Confirmation");
  return {json_fields::requiredString(object, "targetText")};
}

// Only identifier is read; messagesURL refuses it later if it cannot be encoded.
ConversationTapbacks::Chat ConversationTapbacks::Chat::fromJson(const tidewick::Json& object) {
  json_fields::requireObject(object, "Chat");
  return {json_fields::requiredString(object, "identifier")};
}

ConversationTapbacks::ConversationTapbacks(QString chat, QString location, ReviewCommandRunner& runner,
                                           platform::Workspace& workspace, QObject* parent)
    : QObject(parent), chat_(std::move(chat)), location_(std::move(location)), runner_(runner), workspace_(workspace) {}

// Each setter emits its signal only on a real change, so repeated calls with the same value stay
// silent.
void ConversationTapbacks::setBusy(bool value) {
  if (busy_ == value) return;
  busy_ = value;
  Q_EMIT busyChanged();
}

void ConversationTapbacks::setUncertain(bool value) {
  if (uncertain_ == value) return;
  uncertain_ = value;
  Q_EMIT uncertainChanged();
}

void ConversationTapbacks::setNotice(const QString& value) {
  if (notice_ == value) return;
  notice_ = value;
  Q_EMIT noticeChanged();
}

void ConversationTapbacks::send(const QString& word) {
  // Returns without any notice while a send is in flight or after an earlier outcome was unclear.
  if (busy_ || uncertain_) return;
  setBusy(true);
  // A new id per press: the agent sends each id at most once, so a second
  // press must not look like a retry of the first.
  const QStringList words{QStringLiteral("tapback"), chat_, location_, word, randomUuidText()};
  // There are three endings. A failure makes the object uncertain for good. Success with an empty
  // targetText shows kAdded. Otherwise the target is quoted: targetText "See you" gives Reacted to
  // “See you”.
  runner_.decode<Confirmation>(words, this, [this](const ReviewOutcome<Confirmation>& outcome) {
    if (!outcome.ok()) {
      // The reaction may or may not have gone out; never guess again.
      setUncertain(true);
      setNotice(kUnverified);
    } else if (outcome.value().targetText.isEmpty()) {
      setNotice(kAdded);
    } else {
      setNotice(QStringLiteral("Reacted to \u201C") + outcome.value().targetText + QStringLiteral("\u201D."));
    }
    // busy_ is cleared last in every branch, after uncertain_ and the notice are set.
    setBusy(false);
  });
}

void ConversationTapbacks::openChat() {
  setBusy(true);
  // Passes kReadRunLimit, unlike send, because this command only reads the chat's identifier.
  runner_.decode<Chat>(
      {QStringLiteral("messages-chat"), chat_, location_}, this,
      [this](const ReviewOutcome<Chat>& outcome) {
        // A failed command and an identifier that yields no URL end the same way, with
        // kOpenFailed.
        const std::optional<QUrl> url = outcome.ok() ? messagesURL(outcome.value().identifier) : std::nullopt;
        if (!url) {
          setNotice(kOpenFailed);
          setBusy(false);
          return;
        }
        // On this path busy_ stays set; openURL clears it once the workspace reports back or
        // Messages is not found.
        openURL(*url);
      },
      ReviewCommandRunner::kReadRunLimit);
}

void ConversationTapbacks::openURL(const QUrl& url) {
  // Messages must be found by its bundle identifier before the URL can be opened with it.
  const std::optional<QString> messages = workspace_.application(kMessagesBundleIdentifier);
  if (!messages) {
    setNotice(kOpenFailed);
    setBusy(false);
    return;
  }
  // The workspace calls back later, possibly after this object is destroyed; the QPointer is then
  // null and the callback does nothing.
  QPointer<ConversationTapbacks> self(this);
  workspace_.openWith(url, *messages, [self](bool opened) {
    if (!self) return;
    if (!opened) self->setNotice(kOpenFailed);
    self->setBusy(false);
  });
}

std::optional<QString> ConversationTapbacks::percentEncoded(const QString& identifier) {
  // Upper-case hex digits, indexed by each 4-bit half of a byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = identifier.toStdString();
  std::string encoded;
  // unicode::next advances i past one whole character, so start..i spans exactly that character's
  // UTF-8 bytes.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::int32_t c = unicode::next(text, i);
    // Malformed text makes the whole identifier unusable rather than partly encoded.
    if (c < 0) return std::nullopt;
    if (unicode::is_alphanumeric(static_cast<char32_t>(c))) {
      encoded.append(text, start, i - start);
      continue;
    }
    // Every byte of a non-alphanumeric character is escaped. '+' (0x2B) gives 2 and B, so "%2B"; a
    // space gives "%20".
    for (std::size_t b = start; b < i; ++b) {
      const auto byte = static_cast<unsigned char>(text[b]);
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return QString::fromStdString(encoded);
}

std::optional<QUrl> ConversationTapbacks::messagesURL(const QString& identifier) {
  const std::optional<QString> encoded = percentEncoded(identifier);
  if (!encoded) return std::nullopt;
  // StrictMode makes QUrl reject a malformed result instead of repairing it, and the validity
  // check turns that rejection into none.
  QUrl url(QStringLiteral("sms://open?groupid=") + *encoded, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}
