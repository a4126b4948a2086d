// The settings window's Connection section: the permissions button and the
// version, the default-sender row, the account row, the problem cards and
// the conversation entries. Each part follows the change signals of the
// fields it shows and changes in place.
#pragma once

#include <QWidget>

#include <functional>

class AccountImage;
class AppModel;
class MessagesDefaultSenderView;
class QBoxLayout;
class QLabel;
class QPushButton;

namespace platform {
class Clock;
class HttpsClient;
}  // namespace platform

namespace settings_rows {
class IssueCardView;
}

class ConnectionSection final : public QWidget {
  Q_OBJECT

 public:
  // `permissions` shows the permissions window; `clock` dates the default
  // sender's last read; `https` fetches the account's logo.
  ConnectionSection(AppModel& model, platform::Clock& clock, std::function<void()> permissions,
                    platform::HttpsClient& https, QWidget* parent = nullptr);

 private:
  void addCards(QBoxLayout* rows);
  void addConversations(QBoxLayout* rows);

  void showSender();
  void showAccount();
  void showCards();
  void showConversations();

  AppModel& model_;
  std::function<void()> permissions_;

  MessagesDefaultSenderView* sender_;
  QWidget* accountRow_;
  AccountImage* logo_;
  QLabel* accountName_;
  QPushButton* details_;

  settings_rows::IssueCardView* pastDue_;
  settings_rows::IssueCardView* pending_;
  settings_rows::IssueCardView* signIn_;
  settings_rows::IssueCardView* iCloudOff_;
  settings_rows::IssueCardView* smsOff_;
  QLabel* lastError_;
  settings_rows::IssueCardView* recentSend_;
  settings_rows::IssueCardView* countsUnavailable_;
  settings_rows::IssueCardView* unreadable_;
  settings_rows::IssueCardView* receiptErrors_;

  QWidget* conversationsDivider_;
  QPushButton* review_;
  QBoxLayout* reviewInside_;
  // Made with the first conversation to review.
  QLabel* reviewBadge_ = nullptr;
  QPushButton* openConversations_;
};
