// The reply route of one contact handle: a menu of the handle's chats (or
// "Let Messages choose"), the "iMessage only" switch and their notes, and the
// error line. It shows nothing until the first read has answered.
#pragma once

#include <QWidget>

class ConversationRoutePicker;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;

class ConversationRoutePickerView final : public QWidget {
  Q_OBJECT

 public:
  // Takes `picker` over: its state lives and ends with this view. The first
  // showing reads the route.
  explicit ConversationRoutePickerView(ConversationRoutePicker* picker, QWidget* parent = nullptr);
  ~ConversationRoutePickerView() override;

  ConversationRoutePicker& picker() const { return *picker_; }
  QPushButton* routeButton() const { return route_; }
  QMenu* routeMenu() const { return menu_; }
  QCheckBox* iMessageOnlySwitch() const { return switch_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void rebuildMenu();

  ConversationRoutePicker* picker_;
  bool shown_ = false;
  QWidget* choices_;
  QPushButton* route_;
  QMenu* menu_;
  QCheckBox* switch_;
  QLabel* pinNote_;
  QLabel* error_;
};
