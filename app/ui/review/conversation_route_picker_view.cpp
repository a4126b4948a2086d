/*
 * Shows and drives a ConversationRoutePicker that it owns through Qt parenting. The route button's
 * menu offers the automatic choice and each selectable chat, and every item loads that choice. The
 * switch loads the choice that flips the service setting. choicesChanged rebuilds the menu and
 * redraws; working and error changes only redraw. The first showing starts the picker's read, and
 * destruction cancels it.
 */
#include "app/ui/review/conversation_route_picker_view.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/review/conversation_route_picker.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/settings_blocks.hpp"

ConversationRoutePickerView::ConversationRoutePickerView(ConversationRoutePicker* picker, QWidget* parent)
    : QWidget(parent), picker_(picker) {
  // This view becomes the picker's QObject parent, so the picker is deleted with it.
  picker_->setParent(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  choices_ = new QWidget(this);
  auto* rows = new QVBoxLayout(choices_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  route_ = new QPushButton(choices_);
  menu_ = new QMenu(route_);
  route_->setMenu(menu_);
  rows->addWidget(route_, 0, Qt::AlignLeft);
  switch_ = new QCheckBox(QStringLiteral("iMessage only"), choices_);
  // The switch asks the agent to flip the setting and then shows what it
  // answers, never its own new position.
  QObject::connect(switch_, &QCheckBox::clicked, this, [this] {
    // QCheckBox toggles itself on click. refresh sets it back to choices->iMessageOnly straight
    // away, and it only moves once the agent's answer updates the choices.
    if (const auto& choices = picker_->choices()) picker_->load(choices->nextServiceChoice());
    refresh();
  });
  rows->addWidget(switch_, 0, Qt::AlignLeft);
  pinNote_ = settings_blocks::secondaryText(
      QStringLiteral("Choose an iMessage conversation or Let Messages choose to enable iMessage only."),
      TextStyle::caption, true);
  rows->addWidget(pinNote_);
  rows->addWidget(settings_blocks::secondaryText(
      QStringLiteral("Messages controls the sending number within each conversation."), TextStyle::caption, true));
  column->addWidget(choices_);

  error_ = new QLabel(this);
  error_->setFont(textStyleFont(TextStyle::callout, font()));
  error_->setWordWrap(true);
  column->addWidget(error_);

  QObject::connect(picker_, &ConversationRoutePicker::choicesChanged, this, [this] {
    rebuildMenu();
    refresh();
  });
  for (auto signal : {&ConversationRoutePicker::workingChanged, &ConversationRoutePicker::errorChanged}) {
    QObject::connect(picker_, signal, this, [this] { refresh(); });
  }
  rebuildMenu();
  refresh();
}

// Runs before the child picker is deleted by QObject's destructor.
ConversationRoutePickerView::~ConversationRoutePickerView() { picker_->cancelShownLoad(); }

void ConversationRoutePickerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Later hide/show cycles do not read again.
  if (shown_) return;
  shown_ = true;
  picker_->loadShown();
}

void ConversationRoutePickerView::rebuildMenu() {
  // QMenu::clear deletes the menu's own actions, and with them their connections.
  menu_->clear();
  const auto& choices = picker_->choices();
  if (!choices) return;
  // Using the picker as context drops these connections if the picker goes first.
  QObject::connect(menu_->addAction(ConversationRoutePicker::kAutomatic), &QAction::triggered, picker_,
                   [this] { picker_->load(ConversationRoutePicker::kAutomaticChoice); });
  for (const auto& chat : choices->selectableChats()) {
    QObject::connect(menu_->addAction(settings_blocks::literalTitle(ConversationRoutePicker::label(chat))),
                     &QAction::triggered, picker_, [this, id = chat.id] { picker_->load(id); });
  }
}

void ConversationRoutePickerView::refresh() {
  const auto& choices = picker_->choices();
  choices_->setVisible(choices.has_value());
  if (choices) {
    route_->setText(settings_blocks::literalTitle(QStringLiteral("Route CRM replies: ") +
                                                  ConversationRoutePicker::currentChoice(*choices)));
    route_->setEnabled(!picker_->working());
    // Example: with the switch off and canEnableIMessageOnly() false, the switch is disabled and
    // the note shown. With the switch on, it stays usable so it can be turned off.
    const bool pinBlocks = !choices->iMessageOnly && !choices->canEnableIMessageOnly();
    switch_->setChecked(choices->iMessageOnly);
    switch_->setEnabled(!picker_->working() && !pinBlocks);
    pinNote_->setVisible(pinBlocks);
  }
  error_->setText(picker_->error());
  // The error line takes no space while there is no error.
  error_->setVisible(!picker_->error().isEmpty());
}
