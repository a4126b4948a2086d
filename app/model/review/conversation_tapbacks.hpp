// Reactions and "Open in Messages" for one Messages chat, each one run of the
// agent's `review` command. The outcome is one line of text. A reaction whose
// outcome is unclear turns reactions off for the life of this object: a
// refused second reaction is better than a duplicate one.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

#include "app/model/agent/review_command_runner.hpp"
#include "app/platform/workspace.hpp"

class ConversationTapbacks final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool uncertain READ uncertain NOTIFY uncertainChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

 public:
  struct Reaction {
    QString word;   // handed to the agent
    QString label;  // shown in the menu
  };
  static const std::array<Reaction, 6>& reactions();

  static inline const QString kMessagesBundleIdentifier = QStringLiteral("com.apple.MobileSMS");
  static inline const QString kAdded = QStringLiteral("Reaction added in Messages.");
  static inline const QString kUnverified =
      QStringLiteral("Couldn\u2019t verify the reaction. Check the conversation in Messages before reacting again.");
  static inline const QString kOpenFailed = QStringLiteral("Couldn\u2019t open this conversation in Messages.");

  // The answer of `review tapback`.
  struct Confirmation {
    QString targetText;
    static Confirmation fromJson(const tidewick::Json& object);
  };
  // The answer of `review messages-chat`.
  struct Chat {
    QString identifier;
    static Chat fromJson(const tidewick::Json& object);
  };

  // `runner` and `workspace` outlive this object.
  ConversationTapbacks(QString chat, QString location, ReviewCommandRunner& runner, platform::Workspace& workspace,
                       QObject* parent = nullptr);

  const QString& chat() const { return chat_; }
  const QString& location() const { return location_; }
  bool busy() const { return busy_; }
  bool uncertain() const { return uncertain_; }
  const QString& notice() const { return notice_; }

  // Adds the reaction `word` under a new request id; ignored while busy or uncertain.
  void send(const QString& word);
  // Opens the chat in Messages. The disabled button keeps it from overlapping.
  void openChat();

  // `identifier` with every character but letters and digits written as
  // "%XX" per UTF-8 byte; none when it is not well-formed text.
  static std::optional<QString> percentEncoded(const QString& identifier);
  // "sms://open?groupid=" and the encoded identifier, for one-to-one and
  // group chats alike; none when no valid URL results.
  static std::optional<QUrl> messagesURL(const QString& identifier);

 Q_SIGNALS:
  void busyChanged();
  void uncertainChanged();
  void noticeChanged();

 private:
  void setBusy(bool value);
  void setUncertain(bool value);
  void setNotice(const QString& value);
  void openURL(const QUrl& url);

  QString chat_;
  QString location_;
  ReviewCommandRunner& runner_;
  platform::Workspace& workspace_;
  bool busy_ = false;
  bool uncertain_ = false;
  QString notice_;
};
