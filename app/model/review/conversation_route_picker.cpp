/*
 * Runs the agent's reply-route command for one peer and location, keeps the decoded preferences
 * and exposes working and error state to views. load and loadShown both go through start, which
 * drops a call while another is running. loadShown hands the callback a shared cancel flag that
 * cancelShownLoad sets, so an answer arriving after the view left is discarded.
 */
#include "app/model/review/conversation_route_picker.hpp"

ConversationRoutePicker::ConversationRoutePicker(QString peer, QString location, ReviewCommandRunner& runner,
                                                 QObject* parent)
    : QObject(parent), peer_(std::move(peer)), location_(std::move(location)), runner_(runner) {}

QString ConversationRoutePicker::label(const ConversationReplyPreferences::Chat& chat) {
  const qsizetype separator = chat.id.indexOf(u';');
  // With no ';' the whole id serves as the service; "iMessage;-;x" gives "iMessage".
  const QString service = separator < 0 ? chat.id : chat.id.left(separator);
  return service + QStringLiteral(" \u00B7 last sent from ") + chat.lastSender.value_or(QStringLiteral("unavailable"));
}

QString ConversationRoutePicker::currentChoice(const ConversationReplyPreferences& preferences) {
  if (!preferences.selected) return kAutomatic;
  for (const auto& chat : preferences.chats) {
    if (chat.id == *preferences.selected) return label(chat);
  }
  return QStringLiteral("Saved conversation unavailable");
}

void ConversationRoutePicker::load(const std::optional<QString>& choice) { start(choice, nullptr); }

void ConversationRoutePicker::loadShown() {
  // A fresh flag each call means cancelling reaches only the latest shown load; an earlier load's
  // callback keeps its own flag.
  shownLoadCancelled_ = std::make_shared<bool>(false);
  start(std::nullopt, shownLoadCancelled_);
}

void ConversationRoutePicker::cancelShownLoad() {
  if (shownLoadCancelled_) *shownLoadCancelled_ = true;
}

void ConversationRoutePicker::start(const std::optional<QString>& choice, std::shared_ptr<bool> cancelled) {
  if (working_) return;
  setWorking(true);
  QStringList words{QStringLiteral("reply-route"), peer_, location_};
  if (choice) words << *choice;
  // Reading the route has a limit; a change waits for the agent's word on it.
  const ReviewCommandRunner::Limit limit =
      choice ? ReviewCommandRunner::Limit() : ReviewCommandRunner::Limit(ReviewCommandRunner::kReadRunLimit);
  runner_.decode<ConversationReplyPreferences>(
      words, this,
      [this, cancelled](const ReviewOutcome<ConversationReplyPreferences>& outcome) {
        // A failure sets the error even when cancelled, and the previous choices stay.
        if (!outcome.ok()) {
          setError(kUnverified);
        } else if (!cancelled || !*cancelled) {
          // choicesChanged is emitted only when the answer differs from what is held.
          if (choices_ != outcome.value()) {
            choices_ = outcome.value();
            Q_EMIT choicesChanged();
          }
          setError(QString());
        }
        setWorking(false);
      },
      limit);
}

void ConversationRoutePicker::setWorking(bool value) {
  if (working_ == value) return;
  working_ = value;
  Q_EMIT workingChanged();
}

void ConversationRoutePicker::setError(const QString& value) {
  if (error_ == value) return;
  error_ = value;
  Q_EMIT errorChanged();
}
