// The detail pane of the review window's current conversation: header,
// contact group, range group, the last error and result, and the actions.
// For a connected conversation it also hosts the reply route and reactions.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

#include "app/model/review/review_records.hpp"

class AppModel;
class ConversationReviewModel;
class ConversationRoutePickerView;
class ConversationTapbacksView;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class ReviewErrorLine;

namespace review_look {
class SymbolLabel;
}

class ReviewDetailPane final : public QWidget {
 public:
  ReviewDetailPane(ConversationReviewModel& model, AppModel& app, QWidget* parent);

  // Return: the connect button that is shown, when it may be pressed.
  void pressDefault();

  // No conversation shown: the hosted views and their state go.
  void clear() { hostConnectedViews(std::nullopt); }

  void refresh(const ReviewConversation& conversation, const QString& lastSender);

 private:
  // The reply route and the reactions of a connected conversation. Both are
  // made anew, with fresh state, for another conversation or location, so a
  // late answer meant for the old ones has nowhere to land.
  void hostConnectedViews(const std::optional<ReviewConversation>& conversation);
  void rebuildChoices(const std::vector<ReviewContact>& contacts);

  ConversationReviewModel& model_;
  AppModel& app_;
  QVBoxLayout* header_;
  QLabel* title_;
  QLabel* handle_;
  QLabel* lastSender_;
  // Shown while the conversation is connected, for `connectedKey_`.
  std::optional<QString> connectedKey_;
  QPointer<ConversationRoutePickerView> routePicker_;
  QPointer<ConversationTapbacksView> tapbacks_;
  review_look::SymbolLabel* pending_;
  QWidget* noMatch_;
  QLineEdit* name_;
  QLabel* contactsHint_;
  QWidget* match_;
  QLabel* matchHeading_;
  QWidget* choices_;
  QButtonGroup* choiceGroup_;
  std::vector<ReviewContact> shownContacts_;
  QComboBox* rangePicker_;
  QLabel* rangeNote_;
  ReviewErrorLine* error_;
  review_look::SymbolLabel* result_;
  QPushButton* keepPrivate_;
  QColor plainButtonText_;
  QPushButton* connect_;
  QPushButton* create_;
};
