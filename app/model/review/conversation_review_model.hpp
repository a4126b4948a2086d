// The review window's model: the Mac's one-to-one conversations the agent
// offers for review, the current one, its CRM contact choices and the inputs
// for connecting it. Every data operation is one run of the agent's `review`
// command; besides the agent it reads only the Mac's Contacts, for names.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/pairing/device_session.hpp"
#include "app/model/review/review_counts.hpp"
#include "app/model/review/review_records.hpp"
#include "app/platform/contacts.hpp"

class ConversationReviewModel final : public QObject {
  Q_OBJECT

 public:
  static inline const QString kNotPaired = QStringLiteral("Connect this Mac before choosing conversations.");
  static inline const QString kKeptPrivate =
      QStringLiteral("This conversation will stay private until you reconnect it.");
  static constexpr std::size_t kVisibleLimit = 100;

  // `session` is read for the pairing, `counts` written for the pending
  // count. All four outlive the model. Runs nothing yet.
  ConversationReviewModel(const DeviceSession& session, ReviewCounts& counts, ReviewCommandRunner& runner,
                          platform::Contacts& contacts, QObject* parent = nullptr);

  const std::vector<ReviewConversation>& conversations() const { return conversations_; }
  const std::optional<QString>& selectedId() const { return selectedId_; }
  const std::vector<ReviewContact>& contacts() const { return contacts_; }
  const std::optional<QString>& selectedContactId() const { return selectedContactId_; }
  const QString& importRange() const { return importRange_; }
  const QString& contactName() const { return contactName_; }
  const QString& search() const { return search_; }
  bool isLoading() const { return isLoading_; }
  bool isWorking() const { return isWorking_; }
  const QString& errorMessage() const { return errorMessage_; }
  const QString& resultMessage() const { return resultMessage_; }
  bool contactsPermissionDenied() const { return contactsPermissionDenied_; }
  bool historyEnabled() const { return historyEnabled_; }
  const std::map<QString, QString>& macContactNames() const { return macContactNames_; }
  const std::map<QString, QString>& crmContactNames() const { return crmContactNames_; }
  ReviewCommandRunner& runner() const { return runner_; }

  // Written by the views.
  void setSelectedContactId(const std::optional<QString>& id);
  void setImportRange(const QString& range);
  void setContactName(const QString& name);
  void setSearch(const QString& search);

  // The key of a handle: an e-mail address trimmed and lower-cased, anything
  // else its last ten number characters.
  static QString normalize(const QString& handle);
  QString displayTitle(const ReviewConversation& conversation) const;
  std::vector<ReviewConversation> filteredConversations() const;
  std::vector<ReviewConversation> visibleConversations() const;
  std::size_t hiddenConversationCount() const;
  std::optional<ReviewConversation> selectedConversation() const;
  std::optional<ReviewContact> selectedContact() const;
  bool canConnect() const;
  bool canCreate() const;
  // Setting a conversation private while a connect delivers it would undo
  // the user's choice halfway.
  bool canKeepPrivate() const;

  void reload();
  void select(const ReviewConversation& conversation);
  void connectSelected();
  void createAndConnect();
  void ignoreSelected();
  void unlinkSelected();

 Q_SIGNALS:
  void conversationsChanged();
  void selectedIdChanged();
  void contactsChanged();
  void selectedContactIdChanged();
  void importRangeChanged();
  void contactNameChanged();
  void searchChanged();
  void isLoadingChanged();
  void isWorkingChanged();
  void errorMessageChanged();
  void resultMessageChanged();
  void contactsPermissionDeniedChanged();
  void historyEnabledChanged();
  void macContactNamesChanged();
  void crmContactNamesChanged();

 private:
  using Then = std::function<void()>;

  bool isSelected(const ReviewConversation& conversation) const;
  void loadContactChoices(const ReviewConversation& conversation, Then then);
  void requestContactsAndSuggestNameIfNeeded(Then then);
  void suggestContactName(const ReviewConversation& conversation);
  void connectAsync(const ReviewConversation& conversation, const QString& contactId, const QString& range, Then then);
  void keepPrivate(const QString& action);
  void reloadAfterChange();
  void loadMacContactNames();
  void recordCrmName(const QString& handle, const QString& name);

  void setConversations(std::vector<ReviewConversation> value);
  void setSelectedId(const std::optional<QString>& value);
  void setContacts(std::vector<ReviewContact> value);
  void setIsLoading(bool value);
  void setIsWorking(bool value);
  void setErrorMessage(const QString& value);
  void setResultMessage(const QString& value);
  void setContactsPermissionDenied(bool value);
  void setHistoryEnabled(bool value);

  const DeviceSession& session_;
  ReviewCounts& counts_;
  ReviewCommandRunner& runner_;
  platform::Contacts& contactStore_;

  std::vector<ReviewConversation> conversations_;
  std::optional<QString> selectedId_;
  std::vector<ReviewContact> contacts_;
  std::optional<QString> selectedContactId_;
  QString importRange_ = QStringLiteral("new");
  QString contactName_;
  QString search_;
  bool isLoading_ = false;
  bool isWorking_ = false;
  QString errorMessage_;
  QString resultMessage_;
  bool contactsPermissionDenied_ = false;
  bool historyEnabled_ = false;
  std::map<QString, QString> macContactNames_;
  std::map<QString, QString> crmContactNames_;
  bool didRequestContacts_ = false;
  // A reload's contact lookup may still run when the next reload starts; only
  // the newest one's answer is applied.
  std::uint64_t reloadSequence_ = 0;
  bool listing_ = false;    // a `review list` run is out
  bool listStale_ = false;  // ... and a change came after it started
};
