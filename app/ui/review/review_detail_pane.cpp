/*
 * Builds the detail view of the selected conversation. The controls push their edits into
 * ConversationReviewModel, and refresh() pulls the model's state back into every widget. When
 * there are no candidate contacts, the contact group shows a name field and the action row shows
 * create; otherwise it shows radio choices and connect, and pressDefault follows the same rule.
 * For a conversation with a linked contact, a route picker and a tapbacks view are made for that
 * conversation and the current location and inserted into the header. Both are replaced when
 * either the conversation or the location changes. Widgets are made once and only updated after
 * that, except the radio choices, which are rebuilt when the contact list changes.
 */
#include "app/ui/review/review_detail_pane.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "app/model/app_model.hpp"
#include "app/model/review/conversation_review_model.hpp"
#include "app/model/review/conversation_route_picker.hpp"
#include "app/model/review/conversation_tapbacks.hpp"
#include "app/ui/brand/primary_button_style.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/review/conversation_route_picker_view.hpp"
#include "app/ui/review/conversation_tapbacks_view.hpp"
#include "app/ui/review/review_error_line.hpp"
#include "app/ui/review/review_look.hpp"

namespace {

using review_look::green;
using review_look::iconLabel;
using review_look::orange;
using review_look::red;
using review_look::semibold;
using review_look::SymbolLabel;
using review_look::textLabel;

// Labels and values are parallel arrays: a combo item's index indexes both, so they must keep the
// same order and count (four). Index 0's empty value means no range is chosen.
const QString kRangeLabels[] = {QStringLiteral("Choose an import range"), QStringLiteral("New messages only"),
                                QStringLiteral("Last 7 days"), QStringLiteral("Last 30 days")};
const QString kRangeValues[] = {QString(), QStringLiteral("new"), QStringLiteral("7d"), QStringLiteral("30d")};

// A titled group with a symbol, its rows 12 points apart.
class GroupBox final : public QFrame {
 public:
  GroupBox(QWidget* parent, const QString& title, const QString& symbol) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(12);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    heading->addWidget(iconLabel(this, symbol, palette().color(QPalette::WindowText), 16));
    heading->addWidget(textLabel(this, TextStyle::headline, title), 1);
    outer->addLayout(heading);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(12);
    outer->addLayout(rows_);
  }
  QVBoxLayout* rows() const { return rows_; }

 private:
  QVBoxLayout* rows_;
};

}  // namespace

ReviewDetailPane::ReviewDetailPane(ConversationReviewModel& model, AppModel& app, QWidget* parent)
    : QWidget(parent), model_(model), app_(app), choiceGroup_(new QButtonGroup(this)) {
  // 680 points of content plus the 32-point margin on each side.
  setMaximumWidth(680 + 2 * 32);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(24);

  auto* header = new QVBoxLayout;
  header->setSpacing(6);
  title_ = textLabel(this, TextStyle::largeTitle);
  title_->setFont(semibold(textStyleFont(TextStyle::largeTitle, font())));
  header->addWidget(title_);
  handle_ = textLabel(this, TextStyle::callout, {}, true);
  handle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  header->addWidget(handle_);
  lastSender_ = textLabel(this, TextStyle::callout);
  header->addWidget(lastSender_);
  // Kept so hostConnectedViews can insert the connected views at a position inside the header.
  header_ = header;
  pending_ = new SymbolLabel(this, QStringLiteral("clock"), orange(), TextStyle::callout);
  header->addWidget(pending_);
  column->addLayout(header);

  auto* contact = new GroupBox(this, QStringLiteral("CRM contact"), QStringLiteral("person.crop.circle"));
  noMatch_ = new QWidget(contact);
  auto* noMatchRows = new QVBoxLayout(noMatch_);
  noMatchRows->setContentsMargins(0, 0, 0, 0);
  noMatchRows->setSpacing(12);
  noMatchRows->addWidget(textLabel(noMatch_, TextStyle::headline, QStringLiteral("No exact CRM match")));
  name_ = new QLineEdit(noMatch_);
  name_->setPlaceholderText(QStringLiteral("Contact name"));
  name_->setAccessibleName(QStringLiteral("New CRM contact name"));
  // textEdited fires only for user edits, not for the setText in refresh, so syncing the field
  // never echoes back into the model.
  QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setContactName(text); });
  noMatchRows->addWidget(name_);
  contactsHint_ = textLabel(noMatch_, TextStyle::caption, {}, true);
  noMatchRows->addWidget(contactsHint_);
  auto* automations =
      new SymbolLabel(noMatch_, QStringLiteral("exclamationmark.triangle"), orange(), TextStyle::caption);
  automations->setText(
      QStringLiteral("Creating this CRM contact may start your account\u2019s contact-created automations."));
  noMatchRows->addWidget(automations);
  contact->rows()->addWidget(noMatch_);
  match_ = new QWidget(contact);
  auto* matchRows = new QVBoxLayout(match_);
  matchRows->setContentsMargins(0, 0, 0, 0);
  matchRows->setSpacing(12);
  matchHeading_ = textLabel(match_, TextStyle::headline);
  matchRows->addWidget(matchHeading_);
  choices_ = new QWidget(match_);
  choices_->setAccessibleName(QStringLiteral("CRM contact"));
  // rebuildChoices reaches this layout again through choices_->layout().
  new QVBoxLayout(choices_);
  matchRows->addWidget(choices_);
  contact->rows()->addWidget(match_);
  column->addWidget(contact);

  auto* range = new GroupBox(this, QStringLiteral("Import range"), QStringLiteral("calendar.badge.clock"));
  range->rows()->addWidget(textLabel(range, TextStyle::body,
                                     QStringLiteral("Choose what to add each time you connect a conversation."), true));
  rangePicker_ = new QComboBox(range);
  rangePicker_->setAccessibleName(QStringLiteral("Messages to add"));
  rangePicker_->setMaximumWidth(280);
  for (const QString& label : kRangeLabels) rangePicker_->addItem(label);
  // activated fires only on a user choice, not on refresh's setCurrentIndex. Index 0 sends the
  // empty value.
  QObject::connect(rangePicker_, &QComboBox::activated, this,
                   [this](int index) { model_.setImportRange(kRangeValues[index]); });
  range->rows()->addWidget(rangePicker_, 0, Qt::AlignLeft);
  rangeNote_ = textLabel(range, TextStyle::caption, {}, true);
  range->rows()->addWidget(rangeNote_);
  column->addWidget(range);

  error_ = new ReviewErrorLine(this);
  column->addWidget(error_);
  result_ = new SymbolLabel(this, QStringLiteral("checkmark.circle.fill"), green(), TextStyle::body);
  column->addWidget(result_);

  auto* actions = new QHBoxLayout;
  keepPrivate_ = new QPushButton(QStringLiteral("Keep private"), this);
  QObject::connect(keepPrivate_, &QPushButton::clicked, this, [this] {
    const auto current = model_.selectedConversation();
    // For a linked conversation the button unlinks it; otherwise it ignores the conversation.
    // refresh colours the button red in the linked case.
    if (current && current->linkedContactId) {
      model_.unlinkSelected();
    } else {
      model_.ignoreSelected();
    }
  });
  actions->addWidget(keepPrivate_);
  actions->addStretch(1);
  connect_ = new QPushButton(QStringLiteral("Connect conversation"), this);
  QObject::connect(connect_, &QPushButton::clicked, this, [this] { model_.connectSelected(); });
  actions->addWidget(connect_);
  create_ = new QPushButton(QStringLiteral("Create contact and connect"), this);
  QObject::connect(create_, &QPushButton::clicked, this, [this] { model_.createAndConnect(); });
  actions->addWidget(create_);
  TidewickPrimaryButtonStyle::apply(connect_);
  TidewickPrimaryButtonStyle::apply(create_);
  for (QPushButton* button : {keepPrivate_, connect_, create_}) button->setMinimumHeight(30);
  // Taken from keepPrivate_, which gets no primary style, so refresh can restore this colour once
  // a conversation is no longer linked.
  plainButtonText_ = keepPrivate_->palette().color(QPalette::ButtonText);
  column->addLayout(actions);
  column->addStretch(1);

  // A location change changes the key, so the connected views are made anew for the new location.
  QObject::connect(&app_, &AppModel::lastLocationIdChanged, this,
                   [this] { hostConnectedViews(model_.selectedConversation()); });
}

void ReviewDetailPane::pressDefault() {
  // This follows refresh's visibility rule: create is shown when there are no contacts, connect
  // otherwise. Return therefore presses the visible button, and does nothing while that button is
  // disabled.
  QPushButton* button = model_.contacts().empty() ? create_ : connect_;
  if (button->isEnabled()) button->click();
}

void ReviewDetailPane::refresh(const ReviewConversation& conversation, const QString& lastSender) {
  hostConnectedViews(conversation);
  title_->setText(model_.displayTitle(conversation));
  handle_->setText(conversation.handle);
  lastSender_->setText(QStringLiteral("Last sent from: ") + lastSender);
  pending_->setVisible(conversation.pendingCount > 0);
  // Example: a count of 1 gives "1 message waiting for your review", and 3 gives "3 messages …".
  // The label is hidden at 0.
  pending_->setText(QString::number(conversation.pendingCount) + QStringLiteral(" message") +
                    (conversation.pendingCount == 1 ? QString() : QStringLiteral("s")) +
                    QStringLiteral(" waiting for your review"));

  const auto& contacts = model_.contacts();
  noMatch_->setVisible(contacts.empty());
  match_->setVisible(!contacts.empty());
  // setText would move the caret to the end, so equal text is left alone while the user types.
  if (name_->text() != model_.contactName()) name_->setText(model_.contactName());
  contactsHint_->setText(
      model_.contactsPermissionDenied()
          ? QStringLiteral("Enter a name. Tidewick won\u2019t read Mac Contacts without access.")
          : QStringLiteral(
                "Tidewick may suggest a name from Contacts on this Mac. Review it before creating anything."));
  matchHeading_->setText(contacts.size() == 1 ? QStringLiteral("Exact CRM match")
                                              : QStringLiteral("Choose an exact CRM match"));
  // Buttons are rebuilt only when the contact list differs from the shown one, so a plain refresh
  // keeps the existing buttons.
  if (contacts != shownContacts_) rebuildChoices(contacts);
  for (QAbstractButton* button : choiceGroup_->buttons()) {
    const QString id = button->property("contactId").toString();
    // With no selected id, the "Choose a contact" button, whose id is empty, is checked. Otherwise
    // the button whose contactId equals the selected id is checked.
    const bool chosen = model_.selectedContactId() ? id == *model_.selectedContactId() : id.isEmpty();
    if (button->isChecked() != chosen) button->setChecked(chosen);
  }

  // QComboBox keeps its items in a QStandardItemModel by default. Items 2 and 3, the 7- and 30-day
  // ranges, are disabled while history is off.
  auto* items = qobject_cast<QStandardItemModel*>(rangePicker_->model());
  for (int index : {2, 3}) items->item(index)->setEnabled(model_.historyEnabled());
  // Example: "7d" selects index 2, and an empty range selects index 0. A value found in no entry
  // leaves -1, which shows no item.
  int current = -1;
  for (int index = 0; index < 4; ++index) {
    if (kRangeValues[index] == model_.importRange()) current = index;
  }
  rangePicker_->setCurrentIndex(current);
  rangeNote_->setText(model_.historyEnabled()
                          ? QStringLiteral("History is limited to 500 messages or 100 MB. Unsupported media stays "
                                           "on this Mac and appears in the import summary.")
                          : QStringLiteral("Recent history isn\u2019t available in this release. Choose New messages "
                                           "only to connect the conversation."));

  error_->showMessage(model_.errorMessage());
  result_->setVisible(!model_.resultMessage().isEmpty());
  result_->setText(model_.resultMessage());

  const bool linked = conversation.linkedContactId.has_value();
  QPalette palette = keepPrivate_->palette();
  // Red marks the unlinking action of a linked conversation.
  palette.setColor(QPalette::ButtonText, linked ? red() : plainButtonText_);
  keepPrivate_->setPalette(palette);
  keepPrivate_->setEnabled(model_.canKeepPrivate());
  connect_->setVisible(!contacts.empty());
  connect_->setEnabled(model_.canConnect());
  create_->setVisible(contacts.empty());
  create_->setEnabled(model_.canCreate());
}

void ReviewDetailPane::hostConnectedViews(const std::optional<ReviewConversation>& conversation) {
  const QString& location = app_.lastLocationId();
  // The key is the conversation id followed by the location, or none when there is no conversation
  // or it has no linked contact.
  const std::optional<QString> key = conversation && conversation->linkedContactId
                                         ? std::optional<QString>(conversation->id + location)
                                         : std::nullopt;
  // The same key means the hosted views already belong to this conversation and location, so they
  // keep their state.
  if (key == connectedKey_) return;
  connectedKey_ = key;
  // Both are QPointers, so a view already destroyed elsewhere reads as null here, and deleting
  // null does nothing.
  delete routePicker_;
  delete tapbacks_;
  routePicker_ = nullptr;
  tapbacks_ = nullptr;
  if (!key) return;
  ReviewCommandRunner& runner = model_.runner();
  routePicker_ =
      new ConversationRoutePickerView(new ConversationRoutePicker(conversation->handle, location, runner), this);
  tapbacks_ = new ConversationTapbacksView(
      new ConversationTapbacks(conversation->id, location, runner, app_.workspace()), this);
  // The views go right after the last-sender line, route picker first, ahead of the pending label.
  const int at = header_->indexOf(lastSender_) + 1;
  header_->insertWidget(at, routePicker_);
  header_->insertWidget(at + 1, tapbacks_);
}

void ReviewDetailPane::rebuildChoices(const std::vector<ReviewContact>& contacts) {
  shownContacts_ = contacts;
  // Deleting the group leaves its buttons alive, so the radio buttons that are direct children of
  // choices_ are deleted as well.
  delete choiceGroup_;
  qDeleteAll(choices_->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly));
  choiceGroup_ = new QButtonGroup(this);
  const auto add = [this](const QString& id, const QString& text) {
    auto* button = new QRadioButton(text, choices_);
    button->setProperty("contactId", id);
    choiceGroup_->addButton(button);
    choices_->layout()->addWidget(button);
    QObject::connect(button, &QRadioButton::clicked, this, [this, id] {
      model_.setSelectedContactId(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
    });
  };
  // The first button has an empty id, which a click turns into no selected contact.
  add(QString(), QStringLiteral("Choose a contact"));
  for (const ReviewContact& contact : contacts) {
    // The second line is the email, else the phone, else empty.
    add(contact.id, settings_blocks::literalTitle(contact.name + QStringLiteral("\n") +
                                                  contact.email.value_or(contact.phone.value_or(QString()))));
  }
}
