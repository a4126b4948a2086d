// The review window's sidebar: the conversations held for review with their
// search, a loading and an empty state, and a footer with the refresh button.
// The window calls its refreshes when the model changes.
#pragma once

#include <QWidget>

class ConversationReviewModel;
class QLabel;
class QListWidget;
class QLineEdit;
class QStackedWidget;

class ReviewSidebar final : public QWidget {
 public:
  ReviewSidebar(ConversationReviewModel& model, QWidget* parent);

  // Rows, footer and state from the model's filtered conversations.
  void refreshList();
  // Marks the model's selected conversation, without reporting it back.
  void markSelection();
  // `noneFound`: the search leaves no conversation.
  void refreshState(bool noneFound);

 private:
  ConversationReviewModel& model_;
  QLineEdit* search_ = nullptr;
  QListWidget* list_ = nullptr;
  QStackedWidget* listStack_ = nullptr;
  QLabel* footer_ = nullptr;
  bool updatingSelection_ = false;
};
