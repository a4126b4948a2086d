/*
 * Owns a ConversationTapbacks and gives it two buttons and a notice line. "Open in Messages" calls
 * openChat. The react button's menu starts with a disabled heading, followed by one item per
 * reaction that sends that reaction's word. Busy, uncertain and notice changes all redraw: busy
 * disables both buttons, and uncertain disables only reacting.
 */
#include "app/ui/review/conversation_tapbacks_view.hpp"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/review/conversation_tapbacks.hpp"
#include "app/ui/brand/brand.hpp"

ConversationTapbacksView::ConversationTapbacksView(ConversationTapbacks* tapbacks, QWidget* parent)
    : QWidget(parent), tapbacks_(tapbacks) {
  // This view becomes the model's QObject parent, so the model is deleted with it.
  tapbacks_->setParent(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  open_ = new QPushButton(QStringLiteral("Open in Messages"), this);
  QObject::connect(open_, &QPushButton::clicked, tapbacks_, &ConversationTapbacks::openChat);
  column->addWidget(open_, 0, Qt::AlignLeft);

  react_ = new QPushButton(QStringLiteral("React in Messages\u2026"), this);
  menu_ = new QMenu(react_);
  // Which message gets the reaction is the agent's choice; the first line says so.
  QAction* applies = menu_->addAction(QStringLiteral("Applies to the selected or last message in this chat"));
  // Disabled so it reads as a note and cannot be triggered.
  applies->setEnabled(false);
  for (const ConversationTapbacks::Reaction& reaction : ConversationTapbacks::reactions()) {
    QObject::connect(menu_->addAction(reaction.label), &QAction::triggered, tapbacks_,
                     [this, word = reaction.word] { tapbacks_->send(word); });
  }
  react_->setMenu(menu_);
  column->addWidget(react_, 0, Qt::AlignLeft);

  notice_ = new QLabel(this);
  notice_->setTextFormat(Qt::PlainText);  // the reacted-to message's own text
  notice_->setFont(textStyleFont(TextStyle::caption, font()));
  notice_->setWordWrap(true);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(notice_);

  for (auto signal : {&ConversationTapbacks::busyChanged, &ConversationTapbacks::uncertainChanged,
                      &ConversationTapbacks::noticeChanged}) {
    QObject::connect(tapbacks_, signal, this, [this] { refresh(); });
  }
  refresh();
}

void ConversationTapbacksView::refresh() {
  open_->setEnabled(!tapbacks_->busy());
  // Example: when not busy but uncertain, "Open in Messages" stays usable while reacting is
  // blocked.
  react_->setEnabled(!tapbacks_->busy() && !tapbacks_->uncertain());
  notice_->setText(tapbacks_->notice());
  // Hidden while there is no notice.
  notice_->setVisible(!tapbacks_->notice().isEmpty());
}
