// The reaction and "Open in Messages" controls of one chat, with the outcome
// line under them. The host creates one per chat (and anew when the chat or
// the location changes) and may disable it as a whole.
#pragma once

#include <QWidget>

class ConversationTapbacks;
class QLabel;
class QMenu;
class QPushButton;

class ConversationTapbacksView final : public QWidget {
  Q_OBJECT

 public:
  // Takes `tapbacks` over: its state lives and ends with this view.
  explicit ConversationTapbacksView(ConversationTapbacks* tapbacks, QWidget* parent = nullptr);

  ConversationTapbacks& tapbacks() const { return *tapbacks_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* reactButton() const { return react_; }
  QMenu* reactionMenu() const { return menu_; }

 private:
  void refresh();

  ConversationTapbacks* tapbacks_;
  QPushButton* open_;
  QPushButton* react_;
  QMenu* menu_;
  QLabel* notice_;
};
