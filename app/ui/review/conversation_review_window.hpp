// The content of the "Connect conversations" window: the sidebar with the
// conversations held for review and a search, and the detail pane of the
// current one. It shows the review model and calls its operations; the one
// thing it asks the agent itself is which address last wrote to the chat.
//
// The shell hosts it as the whole content of the review window (960 x 660,
// at least 820 x 560) and calls the model's reload() at every showing.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

class AppModel;
class ConversationReviewModel;
class GroupReviewSheetDialog;
class QStackedWidget;
class ReviewDetailPane;
class ReviewErrorLine;
class ReviewSidebar;

class ConversationReviewWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 820;
  static constexpr int kMinimumHeight = 560;

  // `app` gives the pairing's location, the account's CRM address and the
  // workspace to the connected conversation's views and the groups sheet.
  ConversationReviewWindow(ConversationReviewModel& model, AppModel& app, QWidget* parent = nullptr);

  // What the detail pane's last-sender line reads now.
  QString lastSenderText() const;

  // "View groups": a new groups sheet over the window.
  GroupReviewSheetDialog* showGroups();

 private:
  QWidget* buildToolbar();
  QWidget* buildDetail();
  void refreshDetail();
  void readLastSender();

  ConversationReviewModel& model_;
  AppModel& app_;
  ReviewSidebar* sidebar_ = nullptr;
  QStackedWidget* detailStack_ = nullptr;
  ReviewDetailPane* pane_ = nullptr;
  ReviewErrorLine* placeholderError_ = nullptr;
  QWidget* workingOverlay_ = nullptr;

  // The last-sender read, for the conversation it was started for.
  std::optional<QString> lastSender_;
  bool senderReadFailed_ = false;
  std::optional<QString> senderReadFor_;
  std::uint64_t senderRead_ = 0;
};
