// The "Messages groups" sheet over the review window: the Mac's group chats,
// each a collapsible row with its participants and their CRM contact links,
// and the group conversation opened as a further sheet over it. A sheet reads
// the listing once, when it is first shown; closing it drops everything.
#pragma once

#include <QDialog>

#include <vector>

#include "app/model/review/group_review_sheet.hpp"

class AppModel;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

class GroupReviewSheetDialog final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 480;
  static constexpr int kMinimumHeight = 320;

  GroupReviewSheetDialog(AppModel& appModel, ReviewCommandRunner& runner, platform::Workspace& workspace,
                         QWidget* parent = nullptr);

  GroupReviewSheet& sheet() { return sheet_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refreshContent();
  void buildGroups();
  QWidget* groupRow(const GroupReviewSheet::Membership::Group& group, QWidget* parent);
  void refreshLinks();
  void presentConversation();

  // A participant's line end: the contact link or its absence.
  struct MemberLink {
    GroupReviewSheet::Membership::Group::Member member;
    QLabel* contact;
    QLabel* unavailable;
  };

  GroupReviewSheet sheet_;
  QStackedWidget* content_ = nullptr;
  QLabel* error_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  std::vector<MemberLink> links_;
  bool loaded_ = false;
};
