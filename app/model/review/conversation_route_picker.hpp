// The chat CRM replies to one contact handle go to, and whether they must
// stay on iMessage. The agent keeps the choice; every load runs its
// `review reply-route` and shows what it answers, after the change when a
// choice word was given.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/review/conversation_reply_preferences.hpp"

class ConversationRoutePicker final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  static inline const QString kUnverified = QStringLiteral("Couldn\u2019t verify the reply settings for this contact.");
  static inline const QString kAutomatic = QStringLiteral("Let Messages choose");
  static inline const QString kAutomaticChoice = QStringLiteral("automatic");

  // `runner` outlives this object.
  ConversationRoutePicker(QString peer, QString location, ReviewCommandRunner& runner, QObject* parent = nullptr);

  const QString& peer() const { return peer_; }
  const QString& location() const { return location_; }
  const std::optional<ConversationReplyPreferences>& choices() const { return choices_; }
  bool working() const { return working_; }
  const QString& error() const { return error_; }

  // "SERVICE · last sent from ADDRESS".
  static QString label(const ConversationReplyPreferences::Chat& chat);
  // What replies go to now: the pinned chat's label, else "Let Messages
  // choose", or "Saved conversation unavailable" for a pin to no listed chat.
  static QString currentChoice(const ConversationReplyPreferences& preferences);

  // Runs `review reply-route` with `choice` appended when given. Dropped, not
  // queued, while another load runs.
  void load(const std::optional<QString>& choice = std::nullopt);
  // The read of a newly shown view. cancelShownLoad() (the view went away)
  // drops its answer; `working` still clears when it ends.
  void loadShown();
  void cancelShownLoad();

 Q_SIGNALS:
  void choicesChanged();
  void workingChanged();
  void errorChanged();

 private:
  void start(const std::optional<QString>& choice, std::shared_ptr<bool> cancelled);
  void setWorking(bool value);
  void setError(const QString& value);

  QString peer_;
  QString location_;
  ReviewCommandRunner& runner_;
  std::optional<ConversationReplyPreferences> choices_;
  bool working_ = false;
  QString error_;
  std::shared_ptr<bool> shownLoadCancelled_;
};
