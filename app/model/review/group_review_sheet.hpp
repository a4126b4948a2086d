// The Messages groups sheet of the review window: the Mac's group chats as
// the agent's `review groups` lists them, each participant with a link to the
// CRM contact connected to its handle, and the group whose conversation is
// open over the sheet. One sheet reads the listing once; a new sheet reads anew.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

#include "app/model/account/account.hpp"
#include "app/model/agent/review_command_runner.hpp"
#include "common/json.hpp"

namespace platform {
class Workspace;
}

class GroupReviewSheet final : public QObject {
  Q_OBJECT

 public:
  // The reply of `review groups`, read with camelCase keys.
  struct Membership {
    struct Group {
      struct Member {
        QString address;
        std::optional<QString> contactId;

        static Member fromJson(const tidewick::Json& object);
        bool operator==(const Member&) const = default;
      };

      QString id;
      std::optional<QString> name;
      std::vector<Member> members;

      static Group fromJson(const tidewick::Json& object);
      bool operator==(const Group&) const = default;
    };

    QString locationId;
    std::vector<Group> groups;

    static Membership fromJson(const tidewick::Json& object);
    bool operator==(const Membership&) const = default;
  };

  // What a participant's line ends with.
  struct ContactLink {
    enum class Kind { none, link, unavailable };
    Kind kind = Kind::none;
    QUrl url;  // for `link`
  };

  static inline const QString kLoadFailed = QStringLiteral(
      "Couldn\u2019t load Messages groups and their connected CRM contacts. Check the Mac\u2019s connection and Full "
      "Disk Access.");

  // `account` is read for the CRM's conversations address at every link;
  // `workspace` opens the contact pages.
  GroupReviewSheet(const Account& account, ReviewCommandRunner& runner, platform::Workspace& workspace,
                   QObject* parent = nullptr);

  const std::optional<Membership>& membership() const { return membership_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  const std::optional<Membership::Group>& selectedGroup() const { return selectedGroup_; }
  ReviewCommandRunner& runner() const { return runner_; }
  platform::Workspace& workspace() const { return workspace_; }

  // Reads the listing; a sheet does this once, when it is shown. An answer
  // that arrives after the sheet is gone goes nowhere.
  void load();
  void openConversation(const Membership::Group& group);
  void closeConversation();

  // The group's name, or "Unnamed group" when it has none.
  static QString title(const Membership::Group& group);
  // The contact's page in the CRM, formed from the conversations page of
  // this very location; none when no safe link can be formed.
  std::optional<QUrl> contactURL(const QString& location, const QString& contact) const;
  ContactLink contactLink(const Membership::Group::Member& member) const;
  void openContact(const QUrl& url);

 Q_SIGNALS:
  void membershipChanged();
  void errorMessageChanged();
  void selectedGroupChanged();

 private:
  const Account& account_;
  ReviewCommandRunner& runner_;
  platform::Workspace& workspace_;
  std::optional<Membership> membership_;
  std::optional<QString> errorMessage_;
  std::optional<Membership::Group> selectedGroup_;
};
