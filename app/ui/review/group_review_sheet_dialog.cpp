/*
 * Shows a model's listing of message groups as a four-page stack: error, empty, list and spinner.
 * refreshContent picks the page from the sheet's error message and membership. The sheet loads on
 * the first show only. Whenever its membership changes, buildGroups throws away every row and
 * builds them again, each a collapsible title with an "Open conversation" button and one line per
 * member. Each member line keeps its two end labels in links_, so refreshLinks can switch between
 * the contact link and its absence when the account's conversations URL changes. Choosing a group
 * in the sheet opens a conversation dialog over this one.
 */
#include "app/ui/review/group_review_sheet_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/app_model.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/review/group_conversation_dialog.hpp"

namespace {

// These are indices into content_. They must follow the order in which the constructor adds the
// pages: error label, empty label, scroll area, reading page.
enum Page { failed, empty, listed, reading };

// Buttons that Return would press in a dialog: here none is the default.
}  // namespace

GroupReviewSheetDialog::GroupReviewSheetDialog(AppModel& appModel, ReviewCommandRunner& runner,
                                               platform::Workspace& workspace, QWidget* parent)
    : QDialog(parent), sheet_(appModel.account(), runner, workspace, this) {
  setWindowTitle(QStringLiteral("Messages groups"));
  setWindowModality(Qt::WindowModal);
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(settings_blocks::text(QStringLiteral("Messages groups"), TextStyle::title2));
  titleRow->addStretch(1);
  // Escape rejects the dialog, which is what "Done" does.
  auto* done = settings_blocks::plainButton(QStringLiteral("Done"), this);
  connect(done, &QPushButton::clicked, this, &QDialog::reject);
  titleRow->addWidget(done);
  column->addLayout(titleRow);
  column->addWidget(settings_blocks::secondaryText(
      QStringLiteral("Open a group to read or reply. You can also open a participant\u2019s connected CRM contact."),
      TextStyle::body, true));

  content_ = new QStackedWidget(this);
  error_ = settings_blocks::text({}, TextStyle::body, std::nullopt, true);
  error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  content_->addWidget(error_);
  auto* none = settings_blocks::text(QStringLiteral("No groups found in Messages."), TextStyle::body);
  none->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  content_->addWidget(none);
  auto* scroll = new QScrollArea(content_);
  scroll->setWidgetResizable(true);
  list_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  scroll->setWidget(list_);
  content_->addWidget(scroll);
  auto* reading = new QWidget(content_);
  auto* readingColumn = new QVBoxLayout(reading);
  readingColumn->addStretch(1);
  auto* bar = new QProgressBar(reading);
  // A 0..0 range makes QProgressBar show a busy indicator instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(120);
  readingColumn->addWidget(bar, 0, Qt::AlignHCenter);
  auto* readingText = settings_blocks::text(QStringLiteral("Reading groups\u2026"), TextStyle::body);
  readingText->setAlignment(Qt::AlignHCenter);
  readingColumn->addWidget(readingText);
  readingColumn->addStretch(1);
  content_->addWidget(reading);
  column->addWidget(content_, 1);

  connect(&sheet_, &GroupReviewSheet::membershipChanged, this, [this] {
    buildGroups();
    refreshContent();
  });
  // The links follow the account's conversations page while the sheet is open.
  connect(&appModel, &AppModel::conversationsURLChanged, this, &GroupReviewSheetDialog::refreshLinks);
  connect(&sheet_, &GroupReviewSheet::errorMessageChanged, this, &GroupReviewSheetDialog::refreshContent);
  connect(&sheet_, &GroupReviewSheet::selectedGroupChanged, this, &GroupReviewSheetDialog::presentConversation);
  // While the sheet has neither an error nor a membership, this lands on the reading page.
  refreshContent();
}

void GroupReviewSheetDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // loaded_ keeps a later show, after the dialog was hidden, from reading the listing a second
  // time.
  if (loaded_) return;
  loaded_ = true;
  sheet_.load();
}

void GroupReviewSheetDialog::refreshContent() {
  const auto& membership = sheet_.membership();
  // The error is checked first, so a failure shows its message even when a listing is also
  // present.
  if (sheet_.errorMessage()) {
    error_->setText(*sheet_.errorMessage());
    content_->setCurrentIndex(failed);
  } else if (membership && membership->groups.empty()) {
    content_->setCurrentIndex(empty);
  } else if (membership) {
    content_->setCurrentIndex(listed);
  } else {
    content_->setCurrentIndex(reading);
  }
}

void GroupReviewSheetDialog::buildGroups() {
  // links_ holds raw pointers to labels inside the rows deleted below, and the activation handlers
  // index into it. It is cleared together with the rows so no entry outlives its labels.
  links_.clear();
  // takeAt(0) runs until the layout is empty. The earlier trailing stretch has no widget, so for
  // that item only the item itself is deleted.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (!sheet_.membership()) return;
  for (const auto& group : sheet_.membership()->groups) rows_->addWidget(groupRow(group, list_));
  // The trailing stretch keeps the rows packed at the top when they are shorter than the scroll
  // area.
  rows_->addStretch(1);
  // New contact labels start empty, so they are filled now instead of waiting for the next URL
  // change.
  refreshLinks();
}

void GroupReviewSheetDialog::refreshLinks() {
  using Kind = GroupReviewSheet::ContactLink::Kind;
  for (const MemberLink& line : links_) {
    const auto link = sheet_.contactLink(line.member);
    // The URL is HTML-escaped because the label is rich text. For any kind other than link and
    // unavailable, both labels end up hidden.
    line.contact->setText(QStringLiteral("<a href=\"%1\">Open contact</a>").arg(link.url.toString().toHtmlEscaped()));
    line.contact->setVisible(link.kind == Kind::link);
    line.unavailable->setVisible(link.kind == Kind::unavailable);
  }
}

QWidget* GroupReviewSheetDialog::groupRow(const GroupReviewSheet::Membership::Group& group, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(6, 4, 6, 4);
  column->setSpacing(6);
  auto* disclosure = new QToolButton(row);
  disclosure->setText(settings_blocks::literalTitle(GroupReviewSheet::title(group)));
  disclosure->setCheckable(true);
  disclosure->setAutoRaise(true);
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setArrowType(Qt::RightArrow);
  // A disclosure title, not a button face: no frame, no pressed look when open.
  disclosure->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px; }"));
  column->addWidget(disclosure);

  auto* details = new QWidget(row);
  auto* lines = new QVBoxLayout(details);
  lines->setContentsMargins(22, 0, 0, 0);
  lines->setSpacing(6);
  auto* open = settings_blocks::plainButton(QStringLiteral("Open conversation"), details);
  // The group is copied into the lambda, so the click still has it after the row's data changes.
  connect(open, &QPushButton::clicked, this, [this, group] { sheet_.openConversation(group); });
  lines->addWidget(open, 0, Qt::AlignLeft);
  if (group.members.empty()) {
    lines->addWidget(settings_blocks::text(QStringLiteral("Participant details are unavailable."), TextStyle::body));
  }
  for (const auto& member : group.members) {
    auto* line = new QHBoxLayout;
    auto* address = settings_blocks::text(member.address, TextStyle::body);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(address);
    line->addStretch(1);
    // Both ends of the line exist; refreshLinks() shows the one that applies.
    auto* contact = new QLabel(details);
    contact->setTextFormat(Qt::RichText);
    contact->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    contact->setAccessibleName(QStringLiteral("Open contact"));
    line->addWidget(contact);
    auto* unavailable = settings_blocks::secondaryText(QStringLiteral("CRM link unavailable"), TextStyle::body);
    line->addWidget(unavailable);
    // The position this member's entry will take in links_. The handler looks up the link again at
    // click time, so a URL change since the row was built is honoured.
    const std::size_t index = links_.size();
    links_.push_back({member, contact, unavailable});
    connect(contact, &QLabel::linkActivated, this, [this, index] {
      const auto link = sheet_.contactLink(links_[index].member);
      // Only a link kind opens anything; activating a label whose link has since gone does
      // nothing.
      if (link.kind == GroupReviewSheet::ContactLink::Kind::link) sheet_.openContact(link.url);
    });
    lines->addLayout(line);
  }
  // The details start collapsed, matching the unchecked button and its right arrow.
  details->hide();
  column->addWidget(details);
  // The connection's context is details, so it goes away with the row.
  connect(disclosure, &QToolButton::toggled, details, [disclosure, details](bool expanded) {
    disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    details->setVisible(expanded);
  });
  return row;
}

void GroupReviewSheetDialog::presentConversation() {
  const auto& group = sheet_.selectedGroup();
  // "Open conversation" exists only inside a listing.
  if (!group || !sheet_.membership()) return;
  auto* conversation =
      new GroupConversationDialog(*group, sheet_.membership()->locationId, sheet_.runner(), sheet_.workspace(), this);
  // WA_DeleteOnClose frees each conversation dialog when it closes, so repeated opens don't pile
  // up children of this dialog.
  conversation->setAttribute(Qt::WA_DeleteOnClose);
  // finished fires whether the dialog was accepted or rejected, so the sheet hears of every close.
  connect(conversation, &QDialog::finished, this, [this] { sheet_.closeConversation(); });
  conversation->show();
}
