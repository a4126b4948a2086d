/*
 * Builds both pages of the panel up front: the pairing form inside a TidewickMenu, and a
 * PairedTransportMenu. refresh switches between the two pages and copies the model's current
 * values into whichever one is shown. It runs once at the end of the constructor and again on each
 * listed model signal, so the panel holds no model state beyond what its widgets display. Input
 * flows the other way: the code field writes the pairing code into the model as it is typed, and
 * each button calls the model or one of the two host callbacks.
 */
#include "app/ui/panel/setup_panel.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/menu_row.hpp"
#include "app/ui/brand/primary_button_style.hpp"
#include "app/ui/brand/tidewick_header.hpp"
#include "app/ui/panel/paired_transport_menu.hpp"
#include "app/ui/panel/tidewick_menu.hpp"

SetupPanel::SetupPanel(AppModel& model, std::function<void(MacSettingsSection)> settings,
                       std::function<void()> permissions, QWidget* parent)
    : QWidget(parent), model_(model), settings_(std::move(settings)), permissions_(std::move(permissions)) {
  // One of the two shows; the hidden one takes no room, so the panel is as
  // tall as what it shows.
  auto* pages = new QVBoxLayout(this);
  pages->setContentsMargins(0, 0, 0, 0);
  // With a fixed-size constraint, the panel resizes to the layout's size hint whenever the shown
  // page or its hidden labels change, instead of keeping an earlier, taller height.
  pages->setSizeConstraint(QLayout::SetFixedSize);
  // makeFormContent runs inside this call, before pairingForm_ is assigned. It sets code_, pair_,
  // linkRow_, linkHost_ and error_, which applyAppearance and refresh rely on later.
  pairingForm_ = new TidewickMenu(QString(), menuStatus(), std::nullopt, makeFormContent(), this);
  pages->addWidget(pairingForm_);

  PairedTransportMenu::Actions actions;
  actions.openReview = [this] { model_.openConversationReview(); };
  actions.openCRM = [this] { model_.openConversations(); };
  // The section is chosen at the moment of the click.
  actions.openSettings = [this] {
    settings_(model_.needsAttention() ? MacSettingsSection::connection : MacSettingsSection::preferences);
  };
  actions.openHelp = [this] { settings_(MacSettingsSection::support); };
  actions.review = [this] { permissions_(); };
  // Starts with empty Inputs; the refresh at the end of the constructor supplies the real values.
  pairedMenu_ = new PairedTransportMenu({}, std::move(actions), this);
  pages->addWidget(pairedMenu_);
  // Each page has its own quit row, so both must be connected; either one quits through the model.
  for (const TidewickMenu* menu : {pairingForm_, &pairedMenu_->menu()}) {
    connect(&menu->quitRow(), &QAbstractButton::clicked, this, [this] { model_.quit(); });
  }

  // Every model field the panel shows, and those needsAttention() and
  // paired() are made of (they have no signal of their own).
  for (const auto signal :
       {&AppModel::pairingStateChanged, &AppModel::accountNameChanged, &AppModel::onlineChanged,
        &AppModel::statusChanged, &AppModel::diskAccessChanged, &AppModel::messagesAutomationChanged,
        &AppModel::hasAccessibilityAccessChanged, &AppModel::conversationsURLChanged,
        &AppModel::syncCountsUnavailableChanged, &AppModel::pendingReviewCountChanged, &AppModel::lastErrorChanged,
        &AppModel::pairingCodeChanged, &AppModel::unreadableMessageCountChanged,
        &AppModel::receiptReportErrorCountChanged, &AppModel::diagnosticEventsChanged, &AppModel::billingStatusChanged,
        &AppModel::messagesSetupChanged, &AppModel::cloudBaseChanged}) {
    // Each of these signals rebuilds the shown page in full, so several changes in a row cause one
    // complete refresh each.
    connect(&model_, signal, this, &SetupPanel::refresh);
  }
  // Must come after makeFormContent, which created the error_ and linkHost_ labels this colours.
  applyAppearance();
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this, &SetupPanel::applyAppearance);
  refresh();
}

void SetupPanel::applyAppearance() {
  // Changes only the WindowText role, so each label keeps the rest of its palette.
  const auto colour = [](QWidget* widget, const QColor& text) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, text);
    widget->setPalette(colours);
  };
  colour(error_, kSystemRed.resolve());
  colour(linkHost_, TidewickBrand::caption.resolve());
}

QWidget* SetupPanel::makeFormContent() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* connectInCRM = new QPushButton(QStringLiteral("Connect in your CRM"), content);
  TidewickPrimaryButtonStyle::apply(connectInCRM);
  connect(connectInCRM, &QPushButton::clicked, this, [this] { model_.openSetupPage(); });
  column->addWidget(connectInCRM, 0, Qt::AlignLeft);

  auto* codeRow = new QHBoxLayout;
  code_ = new QLineEdit(content);
  code_->setPlaceholderText(QStringLiteral("Pairing code"));
  // textEdited fires for user edits but not for setText, so refresh writing the model's code back
  // into the field does not call setPairingCode again.
  connect(code_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setPairingCode(text); });
  connect(code_, &QLineEdit::returnPressed, this, &SetupPanel::submitCode);
  codeRow->addWidget(code_, 1);
  pair_ = new QPushButton(QStringLiteral("Pair"), content);
  // Without auto-default, the button does not become the default when it takes focus. Return in
  // the field goes through returnPressed to submitCode.
  pair_->setAutoDefault(false);
  connect(pair_, &QPushButton::clicked, this, &SetupPanel::submitCode);
  codeRow->addWidget(pair_);
  column->addLayout(codeRow);

  // A code from a link names the service it pairs with, and can be dismissed.
  linkRow_ = new QWidget(content);
  auto* link = new QHBoxLayout(linkRow_);
  link->setContentsMargins(0, 0, 0, 0);
  linkHost_ = new QLabel(linkRow_);
  linkHost_->setTextFormat(Qt::PlainText);
  linkHost_->setFont(textStyleFont(TextStyle::callout, font()));
  link->addWidget(linkHost_, 1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), linkRow_);
  cancel->setAutoDefault(false);
  // Dismisses the code by emptying it in the model. The field, the Pair button and the link row
  // follow when the model signals the change.
  connect(cancel, &QPushButton::clicked, this, [this] { model_.setPairingCode(QString()); });
  link->addWidget(cancel);
  column->addWidget(linkRow_);

  error_ = new QLabel(content);
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  error_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  column->addWidget(error_);

  column->addWidget(new Divider(Qt::Horizontal, content));
  // Each footer row's label, symbol and click handler. fromUtf16 below turns the char16_t
  // literals, ellipses included, into QStrings.
  const struct {
    const char16_t* label;
    const char16_t* symbol;
    std::function<void()> action;
  } rows[] = {
      {u"Permissions…", u"lock.shield", [this] { permissions_(); }},
      {u"Settings…", u"gearshape", [this] { settings_(MacSettingsSection::connection); }},
      {u"Help & Support…", u"questionmark.circle", [this] { settings_(MacSettingsSection::support); }},
  };
  for (const auto& row : rows) {
    auto* button = new MenuRow(QString::fromUtf16(row.label), QString::fromUtf16(row.symbol), content);
    // connect takes its own copy of the std::function, so the handler outlives the rows array,
    // which ends with this function.
    connect(button, &QAbstractButton::clicked, this, row.action);
    column->addWidget(button, 0, Qt::AlignLeft);
  }
  return content;
}

// Trimming means a code of only spaces leaves Pair disabled and Return ignored.
bool SetupPanel::canPair() const { return !model_.isPairing() && !model_.pairingCode().trimmed().isEmpty(); }

void SetupPanel::submitCode() {
  // Needed for Return in the field, which still reaches here when the Pair button is disabled.
  if (!canPair()) return;
  model_.pair();
}

// The order sets precedence: a pairing under way wins, then not paired, then attention. A paired,
// online Mac that needs attention therefore reads "Needs attention", and only a paired Mac that is
// neither online nor in need of attention shows the model's own status text.
QString SetupPanel::menuStatus() const {
  if (model_.isPairing()) return QStringLiteral("Pairing…");
  if (!model_.paired()) return QStringLiteral("Not paired");
  if (model_.needsAttention()) return QStringLiteral("Needs attention");
  if (model_.online()) return QStringLiteral("Connected");
  return model_.status();
}

void SetupPanel::refresh() {
  const QString status = menuStatus();
  // A code from a link keeps the pairing form up even on a paired Mac, so the user can press Pair
  // or Cancel.
  if (model_.paired() && !model_.pairingCodeFromLink()) {
    PairedTransportMenu::Inputs inputs;
    inputs.account = model_.accountName();
    inputs.status = status;
    inputs.needsAttention = model_.needsAttention();
    inputs.permissionsReady = model_.permissions().ready();
    inputs.canOpenCRM = !model_.conversationsURL().isEmpty();
    // When sync counts are unavailable, the count is left empty so the paired menu hides the
    // review row rather than showing the model's number.
    if (!model_.syncCountsUnavailable()) inputs.pendingReviewCount = model_.pendingReviewCount();
    pairedMenu_->setInputs(inputs);
    pairingForm_->hide();
    pairedMenu_->show();
  } else {
    pairingForm_->header().setStatus(status);
    // Rewriting the field's own text would move the cursor.
    if (code_->text() != model_.pairingCode()) code_->setText(model_.pairingCode());
    pair_->setEnabled(canPair());
    linkRow_->setVisible(model_.pairingCodeFromLink());
    // QUrl::host drops the scheme, port and path, so only the service's host name is shown; a base
    // that does not parse gives an empty label.
    linkHost_->setText(QUrl(model_.cloudBase()).host());
    error_->setText(model_.lastError());
    // Hidden when there is no error, and the fixed-size panel then shrinks by the label's height.
    error_->setVisible(!model_.lastError().isEmpty());
    pairedMenu_->hide();
    pairingForm_->show();
  }
}
