/*
 * A modal dialog over one group chat, holding a GroupConversationView by value. It lays out a
 * title with Done, the participants, a history area or a "No messages" line, a notice, a composer,
 * a refresh button and the chat's reactions view. refreshHistory rebuilds the rows whenever
 * entries change. refreshControls sets enabled states from sending, uncertain, notice and entries.
 * The first showing asks the view to refresh, and while a send is in flight Done, Escape and
 * closing the window are all refused.
 */
#include "app/ui/review/group_conversation_dialog.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeZone>
#include <QVBoxLayout>

#include "app/model/common/date_text.hpp"
#include "app/model/review/conversation_tapbacks.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/review/conversation_tapbacks_view.hpp"

namespace {

// One message: a bold sender with the short time in the system locale and zone. The body line and
// attachment line are added only when non-empty.
QWidget* entryRow(const GroupConversationView::Entry& entry, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(8, 6, 8, 6);
  column->setSpacing(3);
  auto* heading = new QHBoxLayout;
  heading->addWidget(settings_blocks::text(GroupConversationView::senderLabel(entry), TextStyle::body, std::nullopt,
                                           false, QFont::Bold));
  heading->addStretch(1);
  heading->addWidget(settings_blocks::secondaryText(
      shortMomentText(entry.at, QLocale::system(), QTimeZone::systemTimeZone()), TextStyle::body));
  column->addLayout(heading);
  if (!entry.body.isEmpty()) {
    auto* body = settings_blocks::text(entry.body, TextStyle::body, std::nullopt, true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(body);
  }
  if (const QString attachments = GroupConversationView::attachmentLine(entry); !attachments.isEmpty()) {
    column->addWidget(settings_blocks::secondaryText(attachments, TextStyle::body));
  }
  return row;
}

}  // namespace

GroupConversationDialog::GroupConversationDialog(GroupConversationView::Group group, QString location,
                                                 ReviewCommandRunner& runner, platform::Workspace& workspace,
                                                 QWidget* parent)
    : QDialog(parent), view_(std::move(group), std::move(location), runner, this) {
  const GroupConversationView::Group& shown = view_.group();
  setWindowTitle(GroupConversationView::title(shown));
  setWindowModality(Qt::WindowModal);
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(settings_blocks::text(GroupConversationView::title(shown), TextStyle::title2));
  titleRow->addStretch(1);
  done_ = settings_blocks::plainButton(QStringLiteral("Done"), this);
  // Done goes through the overridden reject, so it obeys the same sending rule.
  connect(done_, &QPushButton::clicked, this, &QDialog::reject);
  titleRow->addWidget(done_);
  column->addLayout(titleRow);

  QStringList addresses;
  for (const auto& member : shown.members) addresses.push_back(member.address);
  auto* participants = settings_blocks::secondaryText(addresses.join(QStringLiteral(", ")), TextStyle::body, true);
  participants->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(participants);

  noMessages_ = settings_blocks::text(QStringLiteral("No messages in this group."), TextStyle::body);
  column->addWidget(noMessages_);
  history_ = new QScrollArea(this);
  history_->setWidgetResizable(true);
  auto* rows = new QWidget(history_);
  rows_ = new QVBoxLayout(rows);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  history_->setWidget(rows);
  column->addWidget(history_, 1);

  notice_ = settings_blocks::text({}, TextStyle::body, std::nullopt, true);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(notice_);

  auto* composer = new QHBoxLayout;
  draft_ = new QLineEdit(this);
  draft_->setPlaceholderText(QStringLiteral("Message to group"));
  draft_->setAccessibleName(QStringLiteral("Message to group"));
  // textEdited fires only on user edits, not on setText, so the draftChanged handler below does
  // not echo back here.
  connect(draft_, &QLineEdit::textEdited, this, [this](const QString& text) { view_.setDraft(text); });
  composer->addWidget(draft_, 1);
  send_ = settings_blocks::plainButton(QStringLiteral("Send"), this);
  connect(send_, &QPushButton::clicked, this, [this] { view_.send(); });
  composer->addWidget(send_);
  column->addLayout(composer);

  auto* actions = new QHBoxLayout;
  refresh_ = settings_blocks::plainButton(QStringLiteral("Refresh messages"), this);
  connect(refresh_, &QPushButton::clicked, this, [this] { view_.refresh(); });
  actions->addWidget(refresh_, 0, Qt::AlignTop);
  reactions_ = new QWidget(this);
  auto* reactionsLayout = new QVBoxLayout(reactions_);
  reactionsLayout->setContentsMargins(0, 0, 0, 0);
  // The reactions act on this group's id at the view's location; the tapbacks view takes the model
  // over.
  reactionsLayout->addWidget(new ConversationTapbacksView(
      new ConversationTapbacks(shown.id, view_.location(), runner, workspace), reactions_));
  actions->addWidget(reactions_, 0, Qt::AlignTop);
  actions->addStretch(1);
  column->addLayout(actions);
  // Takes the free height while no history is shown, so the rest stays at the top.
  column->addStretch(1);
  column_ = column;

  connect(&view_, &GroupConversationView::entriesChanged, this, [this] {
    refreshHistory();
    refreshControls();
  });
  connect(&view_, &GroupConversationView::draftChanged, this, [this] {
    // Setting only on a difference leaves the cursor alone while the user types.
    if (draft_->text() != view_.draft()) draft_->setText(view_.draft());
    refreshControls();
  });
  connect(&view_, &GroupConversationView::noticeChanged, this, &GroupConversationDialog::refreshControls);
  connect(&view_, &GroupConversationView::sendingChanged, this, &GroupConversationDialog::refreshControls);
  connect(&view_, &GroupConversationView::uncertainChanged, this, &GroupConversationDialog::refreshControls);
  refreshHistory();
  refreshControls();
}

void GroupConversationDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (refreshed_) return;
  refreshed_ = true;
  // Only the first showing loads; a later one keeps what is shown.
  view_.refresh();
}

void GroupConversationDialog::reject() {
  // A send in flight keeps the dialog open until its outcome is shown.
  if (view_.sending()) return;
  QDialog::reject();
}

void GroupConversationDialog::closeEvent(QCloseEvent* event) {
  if (view_.sending()) {
    // Ignoring the event keeps the window open while a reply is being sent.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void GroupConversationDialog::keyPressEvent(QKeyEvent* event) {
  // Only the button sends; Return in the composer does nothing.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Accepting the key keeps it from QDialog, so the default-button handling never runs.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void GroupConversationDialog::refreshHistory() {
  // Removes every item, including dividers and the last stretch; for a stretch, widget() is null
  // and deleting null does nothing.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto& entries = view_.entries();
  // No entries yet hides both the history and the "No messages" line. An empty list shows only
  // that line, and a non-empty list shows the rows.
  noMessages_->setVisible(entries && entries->empty());
  history_->setVisible(entries.has_value());
  // While there is no history the last stretch takes the height (1); once history shows, the
  // scroll area takes it (0).
  column_->setStretch(column_->count() - 1, entries ? 0 : 1);
  if (!entries) return;
  QWidget* list = history_->widget();
  bool first = true;
  for (const auto& entry : *entries) {
    // Dividers go only between rows: three entries give row, divider, row, divider, row, then the
    // stretch.
    if (!first) rows_->addWidget(settings_blocks::divider());
    first = false;
    rows_->addWidget(entryRow(entry, list));
  }
  // Keeps a short history at the top of the scroll area.
  rows_->addStretch(1);
}

void GroupConversationDialog::refreshControls() {
  const bool sending = view_.sending();
  done_->setEnabled(!sending);
  notice_->setVisible(!view_.notice().isEmpty());
  notice_->setText(view_.notice());
  draft_->setEnabled(!sending && !view_.uncertain());
  send_->setEnabled(view_.canSend());
  refresh_->setEnabled(!sending);
  const auto& entries = view_.entries();
  // Reactions need at least one message and no send in flight.
  reactions_->setEnabled(!sending && entries && !entries->empty());
}
