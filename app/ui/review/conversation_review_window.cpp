/*
 * Builds the content of the review window: a toolbar with "View groups", and a splitter that holds
 * the sidebar next to a stacked detail area. It then wires the review model's change signals to
 * refreshes of the list, the detail, or both. refreshDetail picks the page. With no selected
 * conversation it shows a placeholder carrying the model's error; otherwise it shows the detail
 * pane, with a veiled "Connecting…" overlay while the model works. Each time the selected id
 * changes it starts one last-sender read through the model's runner. A counter tags each read so
 * that a late answer for an earlier conversation is dropped.
 */
#include "app/ui/review/conversation_review_window.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/model/app_model.hpp"
#include "app/model/common/json_fields.hpp"
#include "app/model/review/conversation_review_model.hpp"
#include "app/ui/review/group_review_sheet_dialog.hpp"
#include "app/ui/review/review_detail_pane.hpp"
#include "app/ui/review/review_error_line.hpp"
#include "app/ui/review/review_placeholders.hpp"
#include "app/ui/review/review_sidebar.hpp"

namespace {

// The answer of `review last-sender`: the address, or none.
struct LastSender {
  std::optional<QString> sender;
  // Requires a JSON object and reads `sender` through json_fields::optionalString, so an answer
  // may carry no address.
  static LastSender fromJson(const tidewick::Json& object) {
    json_fields::requireObject(object, "LastSender");
    return {json_fields::optionalString(object, "sender")};
  }
};

// Keeps a translucent layer the size of the widget it covers.
class CoverFilter final : public QObject {
 public:
  // Parented to the cover, so the filter is deleted with it; it only watches the covered widget's
  // events.
  CoverFilter(QWidget* covered, QWidget* cover) : QObject(cover), cover_(cover) { covered->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The cast holds because the filter is installed only on a QWidget. Returning false lets the
    // resize still reach the covered widget.
    if (event->type() == QEvent::Resize) cover_->setGeometry(static_cast<QWidget*>(watched)->rect());
    return false;
  }

 private:
  QWidget* cover_;
};

}  // namespace

ConversationReviewWindow::ConversationReviewWindow(ConversationReviewModel& model, AppModel& app, QWidget* parent)
    : QWidget(parent), model_(model), app_(app) {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  setAccessibleName(QStringLiteral("Connect Tidewick conversations"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(buildToolbar());
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  sidebar_ = new ReviewSidebar(model_, this);
  split->addWidget(sidebar_);
  split->addWidget(buildDetail());
  split->setStretchFactor(1, 1);
  // 300 + 660 = 960 wide at start; the stretch factor gives any later extra width to the detail
  // side, and neither side can be collapsed.
  split->setSizes({300, 660});
  layout->addWidget(split);

  // These change what the list rows show and what the detail shows, so both are redrawn.
  for (auto signal : {&ConversationReviewModel::conversationsChanged, &ConversationReviewModel::crmContactNamesChanged,
                      &ConversationReviewModel::macContactNamesChanged}) {
    QObject::connect(&model_, signal, this, [this] {
      sidebar_->refreshList();
      refreshDetail();
    });
  }
  // The search narrows the list only; the detail pane does not depend on it.
  QObject::connect(&model_, &ConversationReviewModel::searchChanged, this, [this] { sidebar_->refreshList(); });
  // Only the mark moves: the list may be in the middle of reporting the click.
  QObject::connect(&model_, &ConversationReviewModel::selectedIdChanged, this, [this] {
    sidebar_->markSelection();
    refreshDetail();
  });
  // The sidebar's state view is told whether the filtered list is empty, so it can choose between
  // loading and empty text.
  QObject::connect(&model_, &ConversationReviewModel::isLoadingChanged, this,
                   [this] { sidebar_->refreshState(model_.filteredConversations().empty()); });
  // These only touch the selected conversation's detail, so the list is left alone.
  for (auto signal :
       {&ConversationReviewModel::contactsChanged, &ConversationReviewModel::selectedContactIdChanged,
        &ConversationReviewModel::importRangeChanged, &ConversationReviewModel::contactNameChanged,
        &ConversationReviewModel::isWorkingChanged, &ConversationReviewModel::errorMessageChanged,
        &ConversationReviewModel::resultMessageChanged, &ConversationReviewModel::contactsPermissionDeniedChanged,
        &ConversationReviewModel::historyEnabledChanged}) {
    QObject::connect(&model_, signal, this, [this] { refreshDetail(); });
  }
  // Return and Enter act while focus is anywhere inside this window. With no selected conversation
  // the key does nothing.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, this, [this] {
      if (model_.selectedConversation()) pane_->pressDefault();
    });
  }
  // The signals only report later changes, so the first fill is done here.
  sidebar_->refreshList();
  refreshDetail();
}

QWidget* ConversationReviewWindow::buildToolbar() {
  auto* toolbar = new QToolBar(this);
  toolbar->setMovable(false);
  auto* space = new QWidget(toolbar);
  space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(space);
  toolbar->addAction(QStringLiteral("View groups"), this, &ConversationReviewWindow::showGroups);
  return toolbar;
}

GroupReviewSheetDialog* ConversationReviewWindow::showGroups() {
  // A new sheet each time: it reads the groups anew.
  auto* sheet = new GroupReviewSheetDialog(app_, model_.runner(), app_.workspace(), this);
  // Each sheet frees itself on close, so repeated "View groups" clicks do not pile up hidden
  // sheets.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->show();
  return sheet;
}

QWidget* ConversationReviewWindow::buildDetail() {
  detailStack_ = new QStackedWidget(this);
  QWidget* placeholder = review_placeholders::unavailable(
      detailStack_, QStringLiteral("person.crop.circle.badge.checkmark"), QStringLiteral("Choose a conversation"),
      QStringLiteral("Nothing leaves this Mac until you connect a conversation."));
  // A failed list read leaves nothing to choose: its error shows here, under
  // the description. Centred by stretches, not by alignment, so its wrapped
  // lines get their height at the width they are laid out in.
  placeholderError_ = new ReviewErrorLine(placeholder);
  placeholderError_->hide();
  auto* errorRow = new QHBoxLayout;
  errorRow->addStretch(1);
  errorRow->addWidget(placeholderError_);
  errorRow->addStretch(1);
  // Assumes the placeholder's layout is a QVBoxLayout. The error row goes just before its last
  // item.
  auto* placeholderColumn = static_cast<QVBoxLayout*>(placeholder->layout());
  placeholderColumn->insertLayout(placeholderColumn->count() - 1, errorRow);
  // Index 0 is the placeholder and index 1 the pane page; refreshDetail switches by these indices.
  detailStack_->addWidget(placeholder);
  auto* page = new QWidget(detailStack_);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  pane_ = new ReviewDetailPane(model_, app_, scroll);
  scroll->setWidget(pane_);
  pageLayout->addWidget(scroll);
  detailStack_->addWidget(page);

  // The overlay is a child of the page, not the scroll area, so it covers the whole page and does
  // not scroll.
  workingOverlay_ = review_placeholders::progress(page, QStringLiteral("Connecting\u2026"));
  workingOverlay_->setAutoFillBackground(true);
  QPalette palette = workingOverlay_->palette();
  QColor veil = palette.color(QPalette::Window);
  // A 0.72-alpha window colour, filled as background, dims the pane while leaving it visible
  // underneath.
  veil.setAlphaF(0.72);
  palette.setColor(QPalette::Window, veil);
  workingOverlay_->setPalette(palette);
  new CoverFilter(page, workingOverlay_);
  workingOverlay_->hide();
  return detailStack_;
}

// Three outcomes: the address; the failure text once a read failed; or "Unavailable" while a read
// is pending or when it answered with no sender.
QString ConversationReviewWindow::lastSenderText() const {
  if (lastSender_) return *lastSender_;
  return senderReadFailed_ ? QStringLiteral("Couldn\u2019t read Messages") : QStringLiteral("Unavailable");
}

void ConversationReviewWindow::refreshDetail() {
  const auto conversation = model_.selectedConversation();
  if (!conversation) {
    // Clearing the id makes a later reselection of the same conversation start a fresh read.
    senderReadFor_.reset();
    ++senderRead_;  // an answer still on its way is for nothing shown
    pane_->clear();
    placeholderError_->showMessage(model_.errorMessage());
    detailStack_->setCurrentIndex(0);
    return;
  }
  // The read's own callback calls refreshDetail again with the same id, so this test is what stops
  // it from reading in a loop.
  if (senderReadFor_ != conversation->id) {
    senderReadFor_ = conversation->id;
    readLastSender();
  }
  detailStack_->setCurrentIndex(1);
  pane_->refresh(*conversation, lastSenderText());
  workingOverlay_->setVisible(model_.isWorking());
  // Keeps the overlay above its sibling on the page while it is shown.
  if (model_.isWorking()) workingOverlay_->raise();
}

void ConversationReviewWindow::readLastSender() {
  // The old conversation's result is cleared, so the line reads "Unavailable" until this read
  // answers.
  lastSender_.reset();
  senderReadFailed_ = false;
  // Example: selecting A starts read 1, and selecting B starts read 2. When read 1 answers, it
  // sees senderRead_ == 2 and is ignored.
  const std::uint64_t read = ++senderRead_;
  model_.runner().decode<LastSender>(
      {QStringLiteral("last-sender"), *senderReadFor_}, this,
      [this, read](const ReviewOutcome<LastSender>& outcome) {
        if (read != senderRead_) return;  // another conversation is shown
        if (outcome.ok()) {
          lastSender_ = outcome.value().sender;
        } else {
          senderReadFailed_ = true;
        }
        // Redraws with the answer; the id is unchanged, so no new read starts.
        refreshDetail();
      },
      ReviewCommandRunner::kReadRunLimit);
}
