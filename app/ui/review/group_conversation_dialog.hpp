// One group chat over the groups sheet: its latest messages, a composer that
// replies to the whole group, and the reactions of the chat. While a reply is
// being sent the dialog cannot be closed, so its outcome is always shown.
#pragma once

#include <QDialog>

#include "app/model/review/group_conversation_view.hpp"
#include "app/platform/workspace.hpp"

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class QPushButton;

class GroupConversationDialog final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 540;
  static constexpr int kMinimumHeight = 400;

  // `workspace` opens the chat in Messages from the reactions.
  GroupConversationDialog(GroupConversationView::Group group, QString location, ReviewCommandRunner& runner,
                          platform::Workspace& workspace, QWidget* parent = nullptr);

  GroupConversationView& view() { return view_; }
  // Holds the chat's reactions and "Open in Messages"; disabled while they may not be used.
  QWidget* reactions() const { return reactions_; }

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refreshHistory();
  void refreshControls();

  GroupConversationView view_;
  QVBoxLayout* column_ = nullptr;
  QPushButton* done_ = nullptr;
  QLabel* noMessages_ = nullptr;
  QScrollArea* history_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* notice_ = nullptr;
  QLineEdit* draft_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QWidget* reactions_ = nullptr;
  bool refreshed_ = false;
};
