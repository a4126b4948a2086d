// One Messages group chat of this Mac, opened from the groups sheet: its
// latest messages as the agent reads them (`review group-history`) and a
// reply to the whole group (`review group-reply`, the reply on standard
// input). One press sends at most one reply; a send whose outcome is unclear
// locks the composer for the life of this view, since a refused second send
// is better than a duplicate message in the group.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/review/group_review_sheet.hpp"
#include "common/json.hpp"

class GroupConversationView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
  Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
  Q_PROPERTY(bool uncertain READ uncertain NOTIFY uncertainChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

 public:
  using Group = GroupReviewSheet::Membership::Group;

  // A message of `review group-history`, read with camelCase keys.
  struct Entry {
    QString id;
    bool outgoing = false;
    std::optional<QString> sender;
    QString body;
    std::int64_t at = 0;  // milliseconds since 1970
    std::int64_t attachments = 0;

    static Entry fromJson(const tidewick::Json& object);
    bool operator==(const Entry&) const = default;
  };

  struct History {
    std::vector<Entry> messages;  // oldest first

    static History fromJson(const tidewick::Json& object);
  };

  // The answer of `review group-reply`; its key is read exactly as written.
  struct Result {
    QString status;

    static Result fromJson(const tidewick::Json& object);
  };

  // The agent's standard input for `review group-reply`.
  struct Reply {
    QString requestId;
    QStringList members;
    QString text;

    // One compact JSON object, keys in this order, no trailing newline.
    QByteArray encoded() const;
  };

  static constexpr qsizetype kMaxTextBytes = 16000;

  static inline const QString kReadFailed =
      QStringLiteral("Couldn\u2019t read this group. Check the Mac\u2019s connection and Full Disk Access.");
  static inline const QString kSent = QStringLiteral("Sent to group.");
  static inline const QString kNotSent =
      QStringLiteral("Messages couldn\u2019t start this send. Open Messages and try again.");
  static inline const QString kFailed =
      QStringLiteral("Messages reported a send failure. Check the group in Messages.");
  static inline const QString kUnknown =
      QStringLiteral("Send status unknown. Check the group in Messages before sending again.");
  static inline const QString kUnverified =
      QStringLiteral("Couldn\u2019t verify this send. Check the group in Messages before sending again.");

  // `location`: the business location of the listing the group came from.
  GroupConversationView(Group group, QString location, ReviewCommandRunner& runner, QObject* parent = nullptr);

  const Group& group() const { return group_; }
  const QString& location() const { return location_; }
  const std::optional<std::vector<Entry>>& entries() const { return entries_; }
  const QString& draft() const { return draft_; }
  bool sending() const { return sending_; }
  bool uncertain() const { return uncertain_; }
  const QString& notice() const { return notice_; }

  void setDraft(const QString& draft);
  // Whether "Send" may be pressed now.
  bool canSend() const;

  void refresh();
  void send();

  // A history row's texts.
  static QString title(const Group& group);
  static QString senderLabel(const Entry& entry);
  // "1 attachment", "3 attachments"; empty without attachments.
  static QString attachmentLine(const Entry& entry);

 Q_SIGNALS:
  void entriesChanged();
  void draftChanged();
  void sendingChanged();
  void uncertainChanged();
  void noticeChanged();

 private:
  void refreshThen(std::function<void()> then);
  // `status`: the agent's answer, none when there is no usable one.
  void finishSend(const std::optional<QString>& status);
  void setEntries(std::optional<std::vector<Entry>> entries);
  void setSending(bool sending);
  void setUncertain();
  void setNotice(const QString& notice);

  Group group_;
  QString location_;
  ReviewCommandRunner& runner_;
  std::optional<std::vector<Entry>> entries_;
  QString draft_;
  bool sending_ = false;
  bool uncertain_ = false;
  QString notice_;
};
