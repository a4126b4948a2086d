/*
 * Builds the conversation review window: a toolbar, a sidebar listing conversations with search
 * plus loading and empty states, and a detail pane that shows and edits the selected
 * conversation's CRM link. ConversationReviewModel holds all state. The window connects the
 * model's change signals to refreshList, markSelection and refreshDetail, which bring the widgets
 * back in line with the model, and user actions call into the model rather than changing widgets
 * directly. updatingSelection_ keeps list changes made by code from being taken as the user's
 * choice. The last sender is read asynchronously for each newly selected conversation, and a
 * counter drops answers that arrive after another conversation has been chosen.
 */
#include "app/ui/conversation_review_window.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/app_model.hpp"
#include "app/model/conversation_review_model.hpp"
#include "app/model/conversation_route_picker.hpp"
#include "app/model/conversation_tapbacks.hpp"
#include "app/model/json_fields.hpp"
#include "app/ui/brand.hpp"
#include "app/ui/conversation_route_picker_view.hpp"
#include "app/ui/conversation_tapbacks_view.hpp"
#include "app/ui/group_review_sheet_dialog.hpp"
#include "app/ui/primary_button_style.hpp"
#include "app/ui/settings_blocks.hpp"

namespace {

// The answer of `review last-sender`: the address, or none.
struct LastSender {
  std::optional<QString> sender;
  // The answer is checked to be an object before its optional sender field is read.
  static LastSender fromJson(const tidewick::Json& object) {
    json_fields::requireObject(object, "LastSender");
    return {json_fields::optionalString(object, "sender")};
  }
};

// This array runs parallel to kRangeValues: picker entry i stands for kRangeValues[i], and entry 0
// is the prompt, paired with a null QString.
const QString kRangeLabels[] = {QStringLiteral("Choose an import range"), QStringLiteral("New messages only"),
                                QStringLiteral("Last 7 days"), QStringLiteral("Last 30 days")};
const QString kRangeValues[] = {QString(), QStringLiteral("new"), QStringLiteral("7d"), QStringLiteral("30d")};

// The review window's colours: the brand's where it has one, the platform's otherwise.
QColor orange() { return TidewickBrand::warning.resolve(); }
QColor green() { return TidewickBrand::online.resolve(); }
QColor accent() { return TidewickBrand::wickBlue.resolve(); }
QColor red() { return kSystemRed.resolve(); }

// The font is taken by value, so the caller's font is untouched and a DemiBold copy comes back.
QFont semibold(QFont font) {
  font.setWeight(QFont::DemiBold);
  return font;
}

QLabel* textLabel(QWidget* parent, TextStyle style, const QString& text = {}, bool secondary = false) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // names, handles and replies come from outside
  // The font is derived from the parent's font, so parent must not be null.
  label->setFont(textStyleFont(style, parent->font()));
  label->setWordWrap(true);
  if (secondary) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryLabel(palette));
    label->setPalette(palette);
  }
  return label;
}

void tint(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

QLabel* iconLabel(QWidget* parent, const QString& symbol, const QColor& colour, int size) {
  auto* icon = new QLabel(parent);
  // The pixmap is rendered at the parent's device pixel ratio so it stays sharp on high-density
  // screens; its colour is baked in and does not follow later palette changes.
  icon->setPixmap(symbolPixmap(symbol, colour, size, parent->devicePixelRatioF()));
  icon->setFixedSize(size, size);
  return icon;
}

// A label with a symbol before it, both in one colour.
class SymbolLabel : public QWidget {
 public:
  SymbolLabel(QWidget* parent, const QString& symbol, const QColor& colour, TextStyle style) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // The icon is sized to one line of the text's font, and AlignTop keeps it beside the first
    // line when the text wraps.
    const int size = QFontMetrics(textStyleFont(style, font())).height();
    row->addWidget(iconLabel(this, symbol, colour, size), 0, Qt::AlignTop);
    text_ = textLabel(this, style);
    tint(text_, colour);
    row->addWidget(text_, 1);
  }
  void setText(const QString& text) { text_->setText(text); }
  QString text() const { return text_->text(); }

 private:
  QLabel* text_;
};

// One line of text cut with an ellipsis to the width it gets.
class ElidedLabel final : public QLabel {
 public:
  ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { setTextFormat(Qt::PlainText); }
  // A minimum width of 0 lets layouts shrink the label below its text width, and paintEvent then
  // elides what no longer fits.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // The text is elided against the full widget width on every paint, so a title wider than the
    // row ends in an ellipsis.
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};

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
    // The heading symbol is drawn in the frame's text colour at creation time.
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

// The platform's "unavailable content" view: a symbol, a title and a description.
QWidget* unavailable(QWidget* parent, const QString& symbol, const QString& title, const QString& description) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  column->addWidget(iconLabel(page, symbol, secondaryLabel(page->palette()), 44), 0, Qt::AlignHCenter);
  auto* heading = textLabel(page, TextStyle::title2, title);
  heading->setFont(semibold(textStyleFont(TextStyle::title2, page->font())));
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  auto* text = textLabel(page, TextStyle::body, description, true);
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  column->addStretch(1);
  page->setAccessibleName(title);
  return page;
}

// A spinner and its text, centred.
QWidget* progress(QWidget* parent, const QString& text) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  auto* bar = new QProgressBar(page);
  // A range of 0 to 0 turns the bar into a busy indicator with no progress value.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(120);
  column->addWidget(bar, 0, Qt::AlignHCenter);
  auto* label = textLabel(page, TextStyle::body, text);
  label->setAlignment(Qt::AlignHCenter);
  column->addWidget(label);
  column->addStretch(1);
  page->setAccessibleName(text);
  return page;
}

// One conversation of the sidebar.
QWidget* conversationRow(QWidget* parent, const ConversationReviewModel& model, const ReviewConversation& row) {
  auto* widget = new QWidget(parent);
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(8, 4, 8, 4);
  column->setSpacing(4);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  auto* title = new ElidedLabel(model.displayTitle(row), widget);
  title->setFont(textStyleFont(TextStyle::headline, widget->font()));
  titleLine->addWidget(title, 1);
  QString marker;
  // A waiting count takes precedence over the connected check, so a linked conversation with
  // pending messages shows only the badge.
  if (row.pendingCount > 0) {
    auto* badge = new QLabel(QString::number(row.pendingCount), widget);
    QFont font = semibold(textStyleFont(TextStyle::caption, widget->font()));
    badge->setFont(font);
    // A radius of half the badge height rounds the ends into a pill, so a height of 20 gives a
    // radius of 10.
    const int height = QFontMetrics(font).height() + 4;
    badge->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: %1; border-radius: %2px; padding: 2px 7px; }")
            .arg(accent().name())
            .arg(height / 2));
    marker = QString::number(row.pendingCount) + QStringLiteral(" waiting messages");
    badge->setAccessibleName(marker);
    titleLine->addWidget(badge);
  } else if (row.linkedContactId) {
    auto* check = iconLabel(widget, QStringLiteral("checkmark.circle.fill"), green(), 14);
    marker = QStringLiteral("Connected");
    check->setAccessibleName(marker);
    titleLine->addWidget(check);
  }
  column->addLayout(titleLine);
  // The handle and the preview each get one elided caption line in the secondary colour.
  for (const QString& line : {row.handle, row.preview}) {
    auto* label = new ElidedLabel(line, widget);
    label->setFont(textStyleFont(TextStyle::caption, widget->font()));
    tint(label, secondaryLabel(label->palette()));
    column->addWidget(label);
  }
  // A screen reader hears the row as one name, for example "Ann, 3 waiting messages, handle,
  // preview", with the marker left out when there is none.
  QStringList spoken{model.displayTitle(row)};
  if (!marker.isEmpty()) spoken << marker;
  spoken << row.handle << row.preview;
  widget->setAccessibleName(spoken.join(QStringLiteral(", ")));
  return widget;
}

}  // namespace

// The model's last error, with its symbol; hidden while there is none.
class ReviewErrorLine final : public SymbolLabel {
 public:
  explicit ReviewErrorLine(QWidget* parent)
      : SymbolLabel(parent, QStringLiteral("exclamationmark.triangle.fill"), red(), TextStyle::body) {}
  void showMessage(const QString& message) {
    // An empty message hides the line, so passing the model's empty error clears it.
    setVisible(!message.isEmpty());
    setText(message);
    setAccessibleName(QStringLiteral("Error: ") + message);
  }
};

// The detail pane of the current conversation: header, contact group, range
// group, the last error and result, and the actions.
class ReviewDetailPane final : public QWidget {
 public:
  // The pane is capped at 680 px of content plus the 32 px margins on both sides, 744 in all.
  ReviewDetailPane(ConversationReviewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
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
    // The header layout is kept so hostConnectedViews can later insert the route picker and
    // reactions right after the last-sender line.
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
    // textEdited fires only on user input, so the setText in refresh does not write the name back
    // to the model.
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
    // The layout is parented to choices_ and is reached again through choices_->layout() when the
    // radio buttons are rebuilt.
    new QVBoxLayout(choices_);
    matchRows->addWidget(choices_);
    contact->rows()->addWidget(match_);
    column->addWidget(contact);

    auto* range = new GroupBox(this, QStringLiteral("Import range"), QStringLiteral("calendar.badge.clock"));
    range->rows()->addWidget(textLabel(
        range, TextStyle::body, QStringLiteral("Choose what to add each time you connect a conversation."), true));
    rangePicker_ = new QComboBox(range);
    rangePicker_->setAccessibleName(QStringLiteral("Messages to add"));
    rangePicker_->setMaximumWidth(280);
    for (const QString& label : kRangeLabels) rangePicker_->addItem(label);
    // activated fires only when the user picks an entry, not on the setCurrentIndex in refresh, so
    // syncing from the model does not loop back into it.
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
      // On a linked conversation Keep private unlinks it; otherwise it ignores the conversation.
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
    // The normal text colour is saved before any recolouring, so refresh can switch back from red
    // when the conversation is no longer linked.
    plainButtonText_ = keepPrivate_->palette().color(QPalette::ButtonText);
    column->addLayout(actions);
    column->addStretch(1);

    QObject::connect(&model_.appModel(), &AppModel::lastLocationIdChanged, this,
                     [this] { hostConnectedViews(model_.selectedConversation()); });
  }

  // Return: the connect button that is shown, when it may be pressed.
  void pressDefault() {
    // This matches what refresh shows: Create when there are no contacts, Connect otherwise, so
    // Return presses only the visible button.
    QPushButton* button = model_.contacts().empty() ? create_ : connect_;
    if (button->isEnabled()) button->click();
  }

  // No conversation shown: the hosted views and their state go.
  void clear() { hostConnectedViews(std::nullopt); }

  // Runs on every relevant model change; each step either compares before setting or sets a value
  // that is safe to repeat.
  void refresh(const ReviewConversation& conversation, const QString& lastSender) {
    hostConnectedViews(conversation);
    title_->setText(model_.displayTitle(conversation));
    handle_->setText(conversation.handle);
    lastSender_->setText(QStringLiteral("Last sent from: ") + lastSender);
    pending_->setVisible(conversation.pendingCount > 0);
    pending_->setText(QString::number(conversation.pendingCount) + QStringLiteral(" message") +
                      (conversation.pendingCount == 1 ? QString() : QStringLiteral("s")) +
                      QStringLiteral(" waiting for your review"));

    const auto& contacts = model_.contacts();
    noMatch_->setVisible(contacts.empty());
    match_->setVisible(!contacts.empty());
    // The comparison avoids resetting the text, and with it the cursor, while the user is typing a
    // name the model already echoes.
    if (name_->text() != model_.contactName()) name_->setText(model_.contactName());
    contactsHint_->setText(
        model_.contactsPermissionDenied()
            ? QStringLiteral("Enter a name. Tidewick won\u2019t read Mac Contacts without access.")
            : QStringLiteral(
                  "Tidewick may suggest a name from Contacts on this Mac. Review it before creating anything."));
    matchHeading_->setText(contacts.size() == 1 ? QStringLiteral("Exact CRM match")
                                                : QStringLiteral("Choose an exact CRM match"));
    // The radio buttons are rebuilt only when the contact list differs, so the buttons keep their
    // state and focus across other refreshes.
    if (contacts != shownContacts_) rebuildChoices(contacts);
    for (QAbstractButton* button : choiceGroup_->buttons()) {
      const QString id = button->property("contactId").toString();
      // With no contact selected in the model, the prompt button with the empty id is the one
      // checked.
      const bool chosen = model_.selectedContactId() ? id == *model_.selectedContactId() : id.isEmpty();
      if (button->isChecked() != chosen) button->setChecked(chosen);
    }

    auto* items = qobject_cast<QStandardItemModel*>(rangePicker_->model());
    // Entries 2 and 3, the 7- and 30-day ranges, are greyed out while history is off, leaving the
    // prompt and New messages only.
    for (int index : {2, 3}) items->item(index)->setEnabled(model_.historyEnabled());
    int current = -1;
    // The shown index is found by matching the model's value, so "7d" selects entry 2; no match
    // leaves −1, which shows no entry.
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
    // Red marks that pressing the button will unlink a connected conversation; otherwise the saved
    // normal colour is restored.
    palette.setColor(QPalette::ButtonText, linked ? red() : plainButtonText_);
    keepPrivate_->setPalette(palette);
    keepPrivate_->setEnabled(model_.canKeepPrivate());
    // Exactly one of Connect and Create is visible, chosen by whether any contacts match.
    connect_->setVisible(!contacts.empty());
    connect_->setEnabled(model_.canConnect());
    create_->setVisible(contacts.empty());
    create_->setEnabled(model_.canCreate());
  }

 private:
  // The reply route and the reactions of a connected conversation. Both are
  // made anew, with fresh state, for another conversation or location, so a
  // late answer meant for the old ones has nowhere to land.
  void hostConnectedViews(const std::optional<ReviewConversation>& conversation) {
    // The key joins the conversation id and the location, so id "c1" at location "L2" gives
    // "c1L2"; an unlinked or missing conversation has no key.
    const QString& location = model_.appModel().lastLocationId();
    const std::optional<QString> key = conversation && conversation->linkedContactId
                                           ? std::optional<QString>(conversation->id + location)
                                           : std::nullopt;
    // An unchanged key keeps the existing views and any requests they have in flight.
    if (key == connectedKey_) return;
    connectedKey_ = key;
    // These are QPointers, so deleting works when they are null or already deleted, and they clear
    // themselves if the views go first.
    delete routePicker_;
    delete tapbacks_;
    routePicker_ = nullptr;
    tapbacks_ = nullptr;
    if (!key) return;
    ReviewCommandRunner& runner = model_.runner();
    routePicker_ =
        new ConversationRoutePickerView(new ConversationRoutePicker(conversation->handle, location, runner), this);
    tapbacks_ = new ConversationTapbacksView(
        new ConversationTapbacks(conversation->id, location, runner, model_.appModel().workspace()), this);
    // The new views go directly after the last-sender line, reactions below the route picker.
    const int at = header_->indexOf(lastSender_) + 1;
    header_->insertWidget(at, routePicker_);
    header_->insertWidget(at + 1, tapbacks_);
  }

  void rebuildChoices(const std::vector<ReviewContact>& contacts) {
    shownContacts_ = contacts;
    // Deleting the button group leaves its buttons in place, so the old radio buttons are deleted
    // separately.
    delete choiceGroup_;
    qDeleteAll(choices_->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly));
    choiceGroup_ = new QButtonGroup(this);
    const auto add = [this](const QString& id, const QString& text) {
      auto* button = new QRadioButton(text, choices_);
      button->setProperty("contactId", id);
      choiceGroup_->addButton(button);
      choices_->layout()->addWidget(button);
      // The id is captured by value, so each button keeps its own id after add returns; an empty
      // id clears the model's selection.
      QObject::connect(button, &QRadioButton::clicked, this, [this, id] {
        model_.setSelectedContactId(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
      });
    };
    // The prompt button comes first with an empty id, matching the chosen check in refresh.
    add(QString(), QStringLiteral("Choose a contact"));
    for (const ReviewContact& contact : contacts) {
      // Each choice shows the name, then the email, or the phone when there is no email, or
      // nothing; literalTitle keeps any ampersands visible.
      add(contact.id, settings_blocks::literalTitle(contact.name + QStringLiteral("\n") +
                                                    contact.email.value_or(contact.phone.value_or(QString()))));
    }
  }

  ConversationReviewModel& model_;
  QVBoxLayout* header_;
  QLabel* title_;
  QLabel* handle_;
  QLabel* lastSender_;
  // Shown while the conversation is connected, for `connectedKey_`.
  std::optional<QString> connectedKey_;
  QPointer<ConversationRoutePickerView> routePicker_;
  QPointer<ConversationTapbacksView> tapbacks_;
  SymbolLabel* pending_;
  QWidget* noMatch_;
  QLineEdit* name_;
  QLabel* contactsHint_;
  QWidget* match_;
  QLabel* matchHeading_;
  QWidget* choices_;
  // A group exists from the start, so the loop over its buttons in refresh works before the first
  // rebuild.
  QButtonGroup* choiceGroup_ = new QButtonGroup(this);
  std::vector<ReviewContact> shownContacts_;
  QComboBox* rangePicker_;
  QLabel* rangeNote_;
  ReviewErrorLine* error_;
  SymbolLabel* result_;
  QPushButton* keepPrivate_;
  QColor plainButtonText_;
  QPushButton* connect_;
  QPushButton* create_;
};

namespace {

// Keeps a translucent layer the size of the widget it covers.
class CoverFilter final : public QObject {
 public:
  // The filter is parented to the cover, so it is deleted together with the layer it resizes.
  CoverFilter(QWidget* covered, QWidget* cover) : QObject(cover), cover_(cover) { covered->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets the resize continue as usual; the cover simply follows it.
    if (event->type() == QEvent::Resize) cover_->setGeometry(static_cast<QWidget*>(watched)->rect());
    return false;
  }

 private:
  QWidget* cover_;
};

}  // namespace

ConversationReviewWindow::ConversationReviewWindow(ConversationReviewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  setAccessibleName(QStringLiteral("Connect Tidewick conversations"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(buildToolbar());
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  split->addWidget(buildSidebar());
  split->addWidget(buildDetail());
  // Only the detail side takes extra width, and the sidebar is also limited to 260–360 px.
  split->setStretchFactor(1, 1);
  split->setSizes({300, 660});
  layout->addWidget(split);

  // These changes can alter titles and rows, and with them what the detail pane shows, so both are
  // refreshed.
  for (auto signal : {&ConversationReviewModel::conversationsChanged, &ConversationReviewModel::crmContactNamesChanged,
                      &ConversationReviewModel::macContactNamesChanged}) {
    QObject::connect(&model_, signal, this, [this] {
      refreshList();
      refreshDetail();
    });
  }
  // The search narrows the list only; the detail pane does not depend on it.
  QObject::connect(&model_, &ConversationReviewModel::searchChanged, this, &ConversationReviewWindow::refreshList);
  // Only the mark moves: the list may be in the middle of reporting the click.
  QObject::connect(&model_, &ConversationReviewModel::selectedIdChanged, this, [this] {
    // The list is not rebuilt here; rebuilding it while it is reporting a click would delete the
    // item that was clicked.
    markSelection();
    refreshDetail();
  });
  QObject::connect(&model_, &ConversationReviewModel::isLoadingChanged, this,
                   [this] { refreshSidebarState(model_.filteredConversations().empty()); });
  for (auto signal :
       {&ConversationReviewModel::contactsChanged, &ConversationReviewModel::selectedContactIdChanged,
        &ConversationReviewModel::importRangeChanged, &ConversationReviewModel::contactNameChanged,
        &ConversationReviewModel::isWorkingChanged, &ConversationReviewModel::errorMessageChanged,
        &ConversationReviewModel::resultMessageChanged, &ConversationReviewModel::contactsPermissionDeniedChanged,
        &ConversationReviewModel::historyEnabledChanged}) {
    QObject::connect(&model_, signal, this, [this] { refreshDetail(); });
  }
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    // The shortcut works while focus is anywhere inside the window, including in its text fields.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, this, [this] {
      // With nothing selected, Return does nothing, even though the pane's buttons still exist.
      if (model_.selectedConversation()) pane_->pressDefault();
    });
  }
  refreshList();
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
  auto* sheet = new GroupReviewSheetDialog(model_.appModel(), model_.runner(), model_.appModel().workspace(), this);
  // The sheet deletes itself when closed, so repeated openings do not pile up.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->show();
  return sheet;
}

QWidget* ConversationReviewWindow::buildSidebar() {
  auto* sidebar = new QWidget(this);
  sidebar->setMinimumWidth(260);
  sidebar->setMaximumWidth(360);
  auto* column = new QVBoxLayout(sidebar);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* heading = textLabel(sidebar, TextStyle::headline, QStringLiteral("Conversations"));
  heading->setContentsMargins(12, 12, 12, 6);
  column->addWidget(heading);
  search_ = new QLineEdit(sidebar);
  search_->setPlaceholderText(QStringLiteral("Find a conversation"));
  search_->setClearButtonEnabled(true);
  search_->setAccessibleName(QStringLiteral("Find a conversation"));
  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { model_.setSearch(text); });
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(12, 0, 12, 8);
  searchRow->addWidget(search_);
  column->addLayout(searchRow);

  listStack_ = new QStackedWidget(sidebar);
  list_ = new QListWidget(listStack_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  QObject::connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // Changes made by refreshList and markSelection, and the null item reported when the list is
    // cleared, are not user choices.
    if (updatingSelection_ || item == nullptr) return;
    const QString id = item->data(Qt::UserRole).toString();
    for (const ReviewConversation& conversation : model_.conversations()) {
      // The row is looked up in the full list, not the filtered one, and the model is given the
      // whole conversation, not just its id.
      if (conversation.id == id) return model_.select(conversation);
    }
  });
  listStack_->addWidget(list_);
  // The stack pages are fixed by the order they are added: 0 is the list, 1 loading, 2 empty;
  // refreshSidebarState relies on these indices.
  listStack_->addWidget(progress(listStack_, QStringLiteral("Loading conversations\u2026")));
  listStack_->addWidget(
      unavailable(listStack_, QStringLiteral("person.2"), QStringLiteral("No conversations to connect"),
                  QStringLiteral("Tidewick lists eligible 1:1 conversations from Messages on this Mac.")));
  column->addWidget(listStack_, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(12, 12, 12, 12);
  footer_ = textLabel(sidebar, TextStyle::caption, {}, true);
  footer->addWidget(footer_, 1);
  auto* refresh = new QToolButton(sidebar);
  refresh->setAutoRaise(true);
  refresh->setIcon(QIcon(
      symbolPixmap(QStringLiteral("arrow.clockwise"), palette().color(QPalette::WindowText), 16, devicePixelRatioF())));
  refresh->setToolTip(QStringLiteral("Refresh conversations"));
  refresh->setAccessibleName(QStringLiteral("Refresh conversations"));
  QObject::connect(refresh, &QToolButton::clicked, this, [this] { model_.reload(); });
  footer->addWidget(refresh);
  column->addLayout(footer);
  return sidebar;
}

QWidget* ConversationReviewWindow::buildDetail() {
  detailStack_ = new QStackedWidget(this);
  QWidget* placeholder = unavailable(detailStack_, QStringLiteral("person.crop.circle.badge.checkmark"),
                                     QStringLiteral("Choose a conversation"),
                                     QStringLiteral("Nothing leaves this Mac until you connect a conversation."));
  // A failed list read leaves nothing to choose: its error shows here, under
  // the description. Centred by stretches, not by alignment, so its wrapped
  // lines get their height at the width they are laid out in.
  placeholderError_ = new ReviewErrorLine(placeholder);
  // The error line stays hidden until showMessage is given a message.
  placeholderError_->hide();
  auto* errorRow = new QHBoxLayout;
  errorRow->addStretch(1);
  errorRow->addWidget(placeholderError_);
  errorRow->addStretch(1);
  auto* placeholderColumn = static_cast<QVBoxLayout*>(placeholder->layout());
  // The error line goes in before the last stretch, directly under the description and still
  // centred.
  placeholderColumn->insertLayout(placeholderColumn->count() - 1, errorRow);
  detailStack_->addWidget(placeholder);
  auto* page = new QWidget(detailStack_);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  pane_ = new ReviewDetailPane(model_, scroll);
  scroll->setWidget(pane_);
  pageLayout->addWidget(scroll);
  detailStack_->addWidget(page);

  // The overlay is a child of the page but sits outside its layout; CoverFilter keeps it the
  // page's size.
  workingOverlay_ = progress(page, QStringLiteral("Connecting\u2026"));
  workingOverlay_->setAutoFillBackground(true);
  QPalette palette = workingOverlay_->palette();
  QColor veil = palette.color(QPalette::Window);
  // The window colour at 72% opacity dims the pane while still showing it underneath.
  veil.setAlphaF(0.72);
  palette.setColor(QPalette::Window, veil);
  workingOverlay_->setPalette(palette);
  new CoverFilter(page, workingOverlay_);
  workingOverlay_->hide();
  return detailStack_;
}

void ConversationReviewWindow::refreshList() {
  // The flag covers the clearing too, since clearing reports a null current item.
  updatingSelection_ = true;
  list_->clear();
  // One filtering serves the rows, the footer and the empty state.
  const std::vector<ReviewConversation> filtered = model_.filteredConversations();
  // Only the first kVisibleLimit rows are built; the footer tells the user when some rows are cut
  // off.
  const std::size_t shown = std::min(filtered.size(), ConversationReviewModel::kVisibleLimit);
  for (auto row = filtered.begin(); row != filtered.begin() + static_cast<std::ptrdiff_t>(shown); ++row) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, row->id);
    QWidget* widget = conversationRow(list_, model_, *row);
    // The item takes its height from the row widget, since the item itself has no text.
    item->setSizeHint(widget->sizeHint());
    list_->setItemWidget(item, widget);
  }
  updatingSelection_ = false;
  markSelection();
  footer_->setText(filtered.size() > shown ? QStringLiteral("Showing 100 of %1. Search to narrow.").arg(filtered.size())
                                           : QStringLiteral("Only 1:1 conversations"));
  // The comparison prevents a loop, because setText would emit textChanged and call setSearch
  // again.
  if (search_->text() != model_.search()) search_->setText(model_.search());
  refreshSidebarState(filtered.empty());
}

void ConversationReviewWindow::markSelection() {
  updatingSelection_ = true;
  QListWidgetItem* current = nullptr;
  for (int index = 0; index < list_->count(); ++index) {
    // No early exit, so if two items shared an id, the last one would be marked.
    if (model_.selectedId() == list_->item(index)->data(Qt::UserRole).toString()) current = list_->item(index);
  }
  if (current) {
    list_->setCurrentItem(current);
  } else {
    list_->setCurrentItem(nullptr);
    list_->clearSelection();
  }
  updatingSelection_ = false;
}

void ConversationReviewWindow::refreshSidebarState(bool noneFound) {
  // The spinner shows only on a first load; a reload with conversations already listed keeps the
  // list on screen.
  if (model_.isLoading() && model_.conversations().empty()) {
    listStack_->setCurrentIndex(1);
  } else if (!model_.isLoading() && noneFound) {
    listStack_->setCurrentIndex(2);
  } else {
    listStack_->setCurrentIndex(0);
  }
}

QString ConversationReviewWindow::lastSenderText() const {
  // Once read, a missing sender is shown as empty text; before an answer, or after a failure, a
  // fixed phrase is shown.
  if (lastSender_) return *lastSender_;
  return senderReadFailed_ ? QStringLiteral("Couldn\u2019t read Messages") : QStringLiteral("Unavailable");
}

void ConversationReviewWindow::refreshDetail() {
  const auto conversation = model_.selectedConversation();
  if (!conversation) {
    senderReadFor_.reset();
    ++senderRead_;  // an answer still on its way is for nothing shown
    pane_->clear();
    // With nothing selected, any model error appears on the placeholder page instead of the pane.
    placeholderError_->showMessage(model_.errorMessage());
    detailStack_->setCurrentIndex(0);
    return;
  }
  // The sender is read once for each newly selected conversation, not on every refresh.
  if (senderReadFor_ != conversation->id) {
    senderReadFor_ = conversation->id;
    readLastSender();
  }
  detailStack_->setCurrentIndex(1);
  pane_->refresh(*conversation, lastSenderText());
  workingOverlay_->setVisible(model_.isWorking());
  // Raising keeps the veil above its siblings in the page, such as the scroll area.
  if (model_.isWorking()) workingOverlay_->raise();
}

void ConversationReviewWindow::readLastSender() {
  lastSender_.reset();
  senderReadFailed_ = false;
  // The number of this read is captured, so an answer that arrives after a later read or a
  // deselection is dropped.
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
        // The refresh shows the answer; senderReadFor_ is unchanged, so it does not start another
        // read.
        refreshDetail();
      },
      ReviewCommandRunner::kReadRunLimit);
}
