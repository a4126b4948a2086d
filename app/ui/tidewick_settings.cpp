/*
 * Builds the settings window: a header, a tab bar of sections, and a scroll area holding the
 * single section page being shown. Any change signal of the model, the transcription settings, the
 * updater or the appearance calls refresh. refresh recolours the chrome at once, moves the tabs to
 * the model's section, and rebuilds the page, at once for a new section and in one queued pass for
 * the same one. Tab clicks only write the model's settings section, and the page follows from its
 * change signal. Controls write straight to the model, except turning on automatic sync or contact
 * creation, which waits for a confirmation alert first.
 */
#include "app/ui/tidewick_settings.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>

#include "app/model/auto_update.hpp"
#include "app/model/messages_setup.hpp"
#include "app/model/transcription_settings.hpp"
#include "app/platform/workspace.hpp"
#include "app/ui/account_image.hpp"
#include "app/ui/brand.hpp"
#include "app/ui/messages_default_sender_view.hpp"
#include "app/ui/settings_blocks.hpp"
#include "app/ui/tidewick_header.hpp"

using namespace settings_blocks;

namespace {

// Billing status values compared with model_.billingStatus(): past-due turns the indicator to
// warning and adds a card, pending adds a card, complimentary changes the subscription box.
const QString kPastDue = QStringLiteral("past_due");
const QString kPending = QStringLiteral("pending");
const QString kComplimentary = QStringLiteral("complimentary");
// Shown in both the connection and account sections when no account or location name is known.
const QString kNameUnavailable = QStringLiteral("Account name unavailable");

// A vertical layout installed on owner with zero margins; callers add their own padding where they
// need it.
QVBoxLayout* column(QWidget* owner, int spacing) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// A label and its value side by side.
QWidget* valueRow(const QString& label, const QString& value) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(text(label, TextStyle::body));
  auto* shown = text(value, TextStyle::body);
  // Only the value can be selected, so a version or status can be copied out without its label.
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->addWidget(shown);
  line->addStretch(1);
  return row;
}

QCheckBox* checkbox(const QString& title, bool checked) {
  auto* box = new QCheckBox(title);
  box->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  box->setChecked(checked);
  return box;
}

// A pop-up menu with its label shown before it.
QWidget* picker(const QString& label, QComboBox* menu, bool caption) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* title = text(label, caption ? TextStyle::caption : TextStyle::body);
  // The buddy lets the label's mnemonic focus the menu, and the accessible name repeats the label
  // for screen readers.
  title->setBuddy(menu);
  if (caption) menu->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  menu->setAccessibleName(label);
  line->addWidget(title);
  line->addWidget(menu);
  line->addStretch(1);
  return row;
}

// A link: a borderless button in the brand's action colour.
QToolButton* link(const QString& title, const QString& symbol = QString()) {
  auto* button = new QToolButton;
  button->setText(title);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  QPalette palette = button->palette();
  // The colour is resolved when the link is made; appearance changes reach it because refresh
  // rebuilds the whole section.
  palette.setColor(QPalette::ButtonText, TidewickBrand::action.resolve());
  button->setPalette(palette);
  if (!symbol.isEmpty()) {
    button->setIcon(QIcon(symbolPixmap(symbol, TidewickBrand::action.resolve(), 16, button->devicePixelRatioF())));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  }
  return button;
}

QPushButton* largeButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setMinimumHeight(28);
  return button;
}

}  // namespace

// The support line shows the number through the same prettyAlias formatting used for Messages
// senders, while kMakerLink keeps the raw number after tel:.
const QString TidewickSettings::kMakerLine =
    QStringLiteral("Corvi Works · ") + MessagesSetup::prettyAlias(QStringLiteral(TIDEWICK_SUPPORT_PHONE));
const QString TidewickSettings::kMakerLink = QStringLiteral("tel:" TIDEWICK_SUPPORT_PHONE);

TidewickSettings::TidewickSettings(AppModel& model, platform::Clock& clock, std::function<void()> permissions,
                                   TranscriptionSettings& transcription, AutoUpdate& updater,
                                   platform::HttpsClient& https, platform::Workspace& workspace, QWidget* parent)
    : QWidget(parent),
      model_(model),
      clock_(clock),
      permissions_(std::move(permissions)),
      transcription_(transcription),
      updater_(updater),
      https_(https),
      workspace_(workspace) {
  // The window size is fixed; long sections scroll inside scroll_ instead of growing it.
  setFixedSize(kWidth, kHeight);
  setWindowTitle(QStringLiteral("Tidewick Settings"));
  auto* frame = column(this, 0);

  // The header starts from the model's status; refresh keeps its status and indicator current
  // after that.
  header_ = new TidewickHeader(QString(), model_.status());
  frame->addWidget(header_);

  // The picker's band continues the header's colour.
  auto* band = new QWidget;
  band->setAutoFillBackground(true);
  auto* bandLine = new QHBoxLayout(band);
  bandLine->setContentsMargins(16, 0, 16, 12);
  picker_ = new QTabBar;
  picker_->setAccessibleName(QStringLiteral("Settings section"));
  picker_->setExpanding(false);
  // No base line under the tabs: the divider added below the band takes its place.
  picker_->setDrawBase(false);
  picker_->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  // Each tab carries its section as integer data, so lookups go by that data and stay correct
  // while the account tab is hidden.
  for (const MacSettingsSection section : kMacSettingsSections) {
    const int index = picker_->addTab(settings_blocks::literalTitle(to_raw(section)));
    picker_->setTabData(index, static_cast<int>(section));
  }
  bandLine->addWidget(picker_, 0, Qt::AlignCenter);
  frame->addWidget(band);
  frame->addWidget(divider());

  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  // The page takes the viewport's width and horizontal scrolling is off, so content is laid out to
  // the window's width.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  frame->addWidget(scroll_, 1);

  // refreshing_ is set while refreshPicker moves the current tab, so those moves don't write back
  // to the model; index -1 comes when the bar has no current tab.
  connect(picker_, &QTabBar::currentChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    model_.setSettingsSection(static_cast<MacSettingsSection>(picker_->tabData(index).toInt()));
  });

  // Every listed signal lands in refresh; settingsSectionChanged is the one that makes a tab click
  // show its page.
  for (const auto signal : {&AppModel::statusChanged,
                            &AppModel::onlineChanged,
                            &AppModel::billingStatusChanged,
                            &AppModel::messagesSetupChanged,
                            &AppModel::diskAccessChanged,
                            &AppModel::hasAccessibilityAccessChanged,
                            &AppModel::messagesAutomationChanged,
                            &AppModel::syncCountsUnavailableChanged,
                            &AppModel::unreadableMessageCountChanged,
                            &AppModel::receiptReportErrorCountChanged,
                            &AppModel::diagnosticEventsChanged,
                            &AppModel::settingsSectionChanged,
                            &AppModel::senderObservationChanged,
                            &AppModel::logoURLChanged,
                            &AppModel::accountNameChanged,
                            &AppModel::companyNameChanged,
                            &AppModel::userNameChanged,
                            &AppModel::userEmailChanged,
                            &AppModel::userPhotoURLChanged,
                            &AppModel::subscriptionLabelChanged,
                            &AppModel::accountDetailsChanged,
                            &AppModel::lastErrorChanged,
                            &AppModel::lastLocationIdChanged,
                            &AppModel::conversationsURLChanged,
                            &AppModel::pendingReviewCountChanged,
                            &AppModel::diagnosticsStatusChanged,
                            &AppModel::incidentStatusChanged,
                            &AppModel::launchAtLoginChanged,
                            &AppModel::keepAwakeChanged,
                            &AppModel::conversationSyncChanged}) {
    connect(&model_, signal, this, &TidewickSettings::refresh);
  }
  for (const auto signal : {&TranscriptionSettings::enabledChanged, &TranscriptionSettings::busyChanged,
                            &TranscriptionSettings::errorChanged, &TranscriptionSettings::languageChanged}) {
    connect(&transcription_, signal, this, &TidewickSettings::refresh);
  }
  for (const auto signal :
       {&AutoUpdate::inProgressChanged, &AutoUpdate::statusChanged, &AutoUpdate::installsAutomaticallyChanged}) {
    connect(&updater_, signal, this, &TidewickSettings::refresh);
  }
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this, &TidewickSettings::refresh);
  refresh();  // no section is shown yet: this builds it
}

// Fills the whole window with the brand surface, covering the platform's default window colour
// behind the header and band.
void TidewickSettings::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), TidewickBrand::surface.resolve());
}

// A change that carries a mode proposes automatic sync; one without proposes creating missing
// contacts.
QString TidewickSettings::title(const SyncChange& change) {
  return change.mode ? QStringLiteral("Connect conversations automatically?")
                     : QStringLiteral("Create missing contacts?");
}

QString TidewickSettings::message(const SyncChange& change) const {
  if (!change.mode) {
    return QStringLiteral(
        "Tidewick will use the phone number or email to create a CRM contact when it connects a conversation. This "
        "can add personal contacts and start CRM automations.");
  }
  // The automatic-sync warning depends on the contact setting already in force: with creation on,
  // a connect may also create a contact.
  if (model_.createsMissingContacts()) {
    return QStringLiteral(
        "A new message in the selected direction can connect a conversation and create a CRM contact, including a "
        "personal one. After that, new messages sync both ways.");
  }
  return QStringLiteral(
      "A new message in the selected direction can connect a conversation when there\u2019s one matching CRM "
      "contact. After that, new messages sync both ways, including personal messages in that conversation.");
}

QColor TidewickSettings::statusColor() const {
  // Any billing, sign-in, disk, accessibility, automation or sync problem makes the dot the
  // warning colour even while online; otherwise it is the online colour, or the secondary label
  // colour offline.
  if (model_.billingStatus() == kPastDue || model_.needsIMessageSignIn() || model_.needsFullDiskAccess() ||
      !model_.hasAccessibilityAccess() || model_.messagesAutomation() != MessagesAutomation::allowed ||
      model_.hasConversationSyncIssue()) {
    return TidewickBrand::warning.resolve();
  }
  if (model_.online()) return TidewickBrand::online.resolve();
  return secondaryLabel(palette());
}

// Splits on spaces and '@', dropping empty pieces, and takes the first grapheme of at most two
// pieces: "ann lee" gives "AL"; no name with email "jo@host" gives "JH"; both empty give "?".
QString TidewickSettings::initials(const QString& userName, const QString& userEmail) {
  const QString& source = userName.isEmpty() ? userEmail : userName;
  QString result;
  int taken = 0;
  for (const QString& piece : source.split(QRegularExpression(QStringLiteral("[ @]")), Qt::SkipEmptyParts)) {
    // The counter stops the loop at the third piece, before any of its letters is taken.
    if (taken++ == 2) break;
    // The first user-perceived character, upper-cased in full.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, piece);
    const qsizetype end = finder.toNextBoundary();
    // Pieces are never empty here, so the boundary is normally positive; a non-positive one falls
    // back to the whole piece.
    result += piece.left(end > 0 ? end : piece.size()).toUpper();
  }
  return result.isEmpty() ? QStringLiteral("?") : result;
}

QString TidewickSettings::unreadableDetail(int count) {
  // Count 1 gives "message", every other count, 0 included, gives "messages"; receiptErrorDetail
  // pluralises "status" the same way.
  return QStringLiteral("Tidewick couldn\u2019t read ") + QString::number(count) + QStringLiteral(" message") +
         (count == 1 ? QString() : QStringLiteral("s")) +
         QStringLiteral(
             ". Those messages remain in Messages. Other readable messages can continue syncing. Open Help & Support "
             "for help.");
}

QString TidewickSettings::receiptErrorDetail(int count) {
  return QStringLiteral("Tidewick couldn\u2019t check or update ") + QString::number(count) +
         QStringLiteral(" message status") + (count == 1 ? QString() : QStringLiteral("es")) +
         QStringLiteral(". It will retry without sending those messages again.");
}

void TidewickSettings::refresh() {
  // Header, band and scroll colours are set on each refresh, so an appearance change reaches them
  // without waiting for the deferred rebuild.
  header_->setStatus(model_.status());
  // No status dot until the Mac is paired.
  header_->setIndicator(model_.paired() ? std::optional<QColor>(statusColor()) : std::nullopt);
  if (auto* band = picker_->parentWidget()) {
    QPalette palette = band->palette();
    palette.setColor(QPalette::Window, TidewickBrand::header.resolve());
    band->setPalette(palette);
  }
  // The section scrolls on the window's surface, not the desktop's grey.
  QPalette surface = scroll_->palette();
  surface.setColor(QPalette::Window, TidewickBrand::surface.resolve());
  scroll_->setPalette(surface);
  // The viewport fills itself too, because the page inside it paints no background of its own.
  scroll_->viewport()->setPalette(surface);
  scroll_->viewport()->setAutoFillBackground(true);
  refreshPicker();
  // Another section shows at once; for the same one, a model change sends
  // several signals in a row and one rebuild serves them all (each would drop
  // open pop-ups and fetch the pictures again).
  if (shownSection_ != model_.settingsSection()) {
    // Clearing the flag cancels a same-section rebuild already queued, which would otherwise build
    // the new page a second time.
    rebuildPending_ = false;
    rebuildSection();
    return;
  }
  // A rebuild is already queued: this signal is served by that pass.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // A section switch since queueing has already rebuilt and cleared the flag, making this pass
    // redundant.
    if (!rebuildPending_) return;
    rebuildPending_ = false;
    rebuildSection();
  });
}

void TidewickSettings::refreshPicker() {
  refreshing_ = true;
  const MacSettingsSection shown = model_.settingsSection();
  for (int index = 0; index < picker_->count(); ++index) {
    const auto section = static_cast<MacSettingsSection>(picker_->tabData(index).toInt());
    // The account tab shows only while paired.
    picker_->setTabVisible(index, section != MacSettingsSection::account || model_.paired());
    // The tab bar follows the model here; refreshing_ keeps this from echoing back through
    // currentChanged.
    if (section == shown) picker_->setCurrentIndex(index);
  }
  refreshing_ = false;
}

void TidewickSettings::rebuildSection() {
  const MacSettingsSection section = model_.settingsSection();
  // A model change redraws the section where it was scrolled to; another
  // section starts at the top.
  const int keep = shownSection_ == section ? scroll_->verticalScrollBar()->value() : 0;
  if (section_) {
    // The old content may be running the signal that led here.
    scroll_->takeWidget();
    section_->hide();
    section_->setParent(this);
    section_->deleteLater();
  }
  QWidget* content = nullptr;
  switch (section) {
    case MacSettingsSection::connection:
      content = connection();
      break;
    case MacSettingsSection::account:
      content = account();
      break;
    case MacSettingsSection::preferences:
      content = preferences();
      break;
    case MacSettingsSection::support:
      content = support();
      break;
  }
  auto* page = new QWidget;
  // The page paints nothing itself, so the viewport's surface shows behind it; the bottom stretch
  // keeps short sections at the top.
  page->setAutoFillBackground(false);
  auto* padded = column(page, 0);
  padded->setContentsMargins(20, 20, 20, 20);
  padded->addWidget(content);
  padded->addStretch(1);
  scroll_->setWidget(page);
  page->setObjectName(QStringLiteral("section"));
  section_ = page;
  shownSection_ = section;
  // Set after the new page is in place: the old offset for a same-section rebuild, 0 for another
  // section.
  scroll_->verticalScrollBar()->setValue(keep);
}

// ---- The sync confirmation ----

void TidewickSettings::proposeSyncChange(const SyncChange& change) {
  // The change is stored and a window-modal alert opened; only its Turn on button applies the
  // change.
  proposedSyncChange_ = change;
  // The controls keep showing the model's values while the change waits.
  refresh();
  // An alert still open from an earlier proposal is discarded and the new one replaces it.
  if (syncAlert_) syncAlert_->deleteLater();
  syncAlert_ = new QMessageBox(this);
  syncAlert_->setWindowTitle(QStringLiteral("Tidewick"));
  syncAlert_->setText(title(change));
  syncAlert_->setInformativeText(message(change));
  QPushButton* cancel = syncAlert_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  QPushButton* turnOn = syncAlert_->addButton(QStringLiteral("Turn on"), QMessageBox::AcceptRole);
  syncAlert_->setDefaultButton(turnOn);
  syncAlert_->setEscapeButton(cancel);
  // The change is captured by value, so Turn on applies exactly what this alert described.
  connect(turnOn, &QPushButton::clicked, this, [this, change] {
    if (change.mode) {
      model_.setConversationSyncMode(*change.mode);
    } else {
      model_.setCreatesMissingContacts(true);
    }
  });
  // Every way the alert goes away clears the pending change.
  connect(syncAlert_, &QMessageBox::finished, this, [this] { endSyncAlert(); });
  // open() shows the alert window-modal and returns at once, so the settings window keeps its
  // event loop.
  syncAlert_->open();
}

// Called from the alert's finished signal, so the alert is deleted later rather than during its
// own signal.
void TidewickSettings::endSyncAlert() {
  proposedSyncChange_.reset();
  if (syncAlert_) syncAlert_->deleteLater();
  syncAlert_ = nullptr;
}

// No error means the email opened and nothing is shown; an error replaces any support alert still
// open.
void TidewickSettings::showSupportEmailError(std::optional<QString> error) {
  supportEmailError_ = std::move(error);
  if (!supportEmailError_) return;
  if (supportEmailAlert_) supportEmailAlert_->deleteLater();
  supportEmailAlert_ = new QMessageBox(this);
  supportEmailAlert_->setWindowTitle(QStringLiteral("Tidewick"));
  supportEmailAlert_->setText(QStringLiteral("Couldn't open support email"));
  supportEmailAlert_->setInformativeText(*supportEmailError_);
  QPushButton* ok = supportEmailAlert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
  supportEmailAlert_->setEscapeButton(ok);
  connect(supportEmailAlert_, &QMessageBox::finished, this, [this] {
    supportEmailError_.reset();
    if (supportEmailAlert_) supportEmailAlert_->deleteLater();
    supportEmailAlert_ = nullptr;
  });
  supportEmailAlert_->open();
}

// ---- Connection ----

QWidget* TidewickSettings::connection() {
  // Builds the connection page: permissions and version, the default sender view, the account row
  // when paired, one issue card per current problem in the order checked below, then the review
  // and conversation buttons when paired with a conversations link.
  auto* section = new QWidget;
  auto* rows = column(section, 14);
  const bool paired = model_.paired();

  auto* headerRow = new QHBoxLayout;
  auto* permissions = new QPushButton(QStringLiteral("Permissions…"));
  // permissions_ may be empty; the click then does nothing.
  connect(permissions, &QPushButton::clicked, this, [this] {
    if (permissions_) permissions_();
  });
  headerRow->addWidget(permissions);
  headerRow->addStretch(1);
  // The version caption appears only when the model knows one.
  if (!model_.appVersion().isEmpty()) {
    headerRow->addWidget(secondaryText(QStringLiteral("Version ") + model_.appVersion(), TextStyle::caption));
  }
  rows->addLayout(headerRow);

  const MessagesSetupStatus& setup = model_.messagesSetup();
  // The sender view gets the default sender formatted by prettyAlias, or none, and its two buttons
  // call back into the model.
  rows->addWidget(new MessagesDefaultSenderView(
      clock_, setup.defaultSender ? std::optional(MessagesSetup::prettyAlias(*setup.defaultSender)) : std::nullopt,
      setup.defaultSenderIssue, model_.senderObservation(), [this] { model_.openMessagesSettings(); },
      [this] { model_.openSenderPicker(); }));

  if (paired) {
    auto* details = new QPushButton(QStringLiteral("Account details…"));
    // Goes through the model; settingsSectionChanged then shows the account page.
    connect(details, &QPushButton::clicked, this, [this] { model_.setSettingsSection(MacSettingsSection::account); });
    auto* line = new QHBoxLayout;
    const QString name = model_.accountName().isEmpty() ? kNameUnavailable : model_.accountName();
    line->addWidget(identityRow(accountLogo(model_.logoURL(), 32, https_),
                                {sectionLabel(QStringLiteral("Account")), text(name, TextStyle::body)}),
                    1);
    line->addWidget(details, 0, Qt::AlignVCenter);
    rows->addLayout(line);
  }

  const auto openGuide = [this](const QString& guide) { model_.openSupportPage(guide); };
  const auto openMessagesSettings = [this] { model_.openMessagesSettings(); };
  // Cards are added in call order, so problems appear in the order of the checks that follow.
  const auto card = [&](const IssueCard& value) { rows->addWidget(issueCard(value, openGuide)); };
  const QString openSettings = QStringLiteral("Open Messages Settings");
  if (model_.billingStatus() == kPastDue) {
    card({QStringLiteral("Payment failed"),
          QStringLiteral("Update the payment method for Tidewick in your CRM. Sending will resume after the app "
                         "marketplace confirms payment."),
          std::nullopt, nullptr, std::nullopt});
  }
  if (model_.billingStatus() == kPending) {
    card({QStringLiteral("Payment pending"),
          QStringLiteral("The app marketplace is still confirming this account\u2019s subscription. Sending will "
                         "start when payment is confirmed."),
          std::nullopt, nullptr, std::nullopt});
  }
  if (model_.needsIMessageSignIn()) {
    card({QStringLiteral("Sign into iMessage"),
          QStringLiteral("Tidewick sends through Messages on this Mac. Open Messages → Settings → iMessage, sign in, "
                         "and check the iPhone number or Apple Account you send from."),
          openSettings, openMessagesSettings, std::nullopt});
  }
  if (setup.iCloudOn == false) {
    card({QStringLiteral("Messages in iCloud is off"),
          QStringLiteral("Messages in iCloud syncs conversations between your iPhone and Mac. Tidewick can send with "
                         "this setting off and syncs conversations that appear in Messages on this Mac."),
          openSettings, openMessagesSettings, std::nullopt});
  }
  if (setup.smsOnMac == false) {
    card({QStringLiteral("SMS is not on this Mac"),
          QStringLiteral("Enable this Mac in Text Message Forwarding on your iPhone to send and receive green texts "
                         "here."),
          std::nullopt, nullptr, QStringLiteral("sms-forwarding")});
  }
  // The model's last error shows as red wrapped text rather than as a card.
  if (!model_.lastError().isEmpty()) {
    rows->addWidget(text(model_.lastError(), TextStyle::caption, kSystemRed.resolve(), true));
  }
  if (paired && model_.hasRecentSendIssue()) {
    card({QStringLiteral("Check your last send"),
          QStringLiteral("Open Recent messages in Tidewick\u2019s CRM setup for the send status. If delivery is "
                         "unknown, check the conversation in Messages on this Mac before trying again."),
          QStringLiteral("Open CRM setup"), [this] { model_.openSetupPage(); }, std::nullopt});
  }
  // An unavailable count wins: the unreadable-message card is not shown alongside it, even when a
  // count is known.
  if (paired && model_.syncCountsUnavailable()) {
    card({QStringLiteral("Sync status unavailable"),
          QStringLiteral("Tidewick couldn\u2019t check message sync on this Mac. Open Help & Support if this "
                         "continues."),
          std::nullopt, nullptr, std::nullopt});
  } else if (paired && model_.unreadableMessageCount().value_or(0) > 0) {
    card({QStringLiteral("Some messages couldn\u2019t sync"), unreadableDetail(*model_.unreadableMessageCount()),
          std::nullopt, nullptr, std::nullopt});
  }
  if (paired && model_.receiptReportErrorCount().value_or(0) > 0) {
    card({QStringLiteral("Some message statuses are unavailable"),
          receiptErrorDetail(*model_.receiptReportErrorCount()), std::nullopt, nullptr, std::nullopt});
  }

  if (paired && !model_.conversationsURL().isEmpty()) {
    rows->addWidget(divider());
    // The button's own text is empty; a label and badge laid inside it ignore the mouse so clicks
    // still reach the button.
    auto* review = largeButton(QString());
    review->setAccessibleName(QStringLiteral("Connect conversations"));
    auto* inside = new QHBoxLayout(review);
    inside->setContentsMargins(12, 0, 12, 0);
    auto* reviewTitle = text(QStringLiteral("Connect conversations"), TextStyle::body);
    reviewTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    inside->addWidget(reviewTitle);
    inside->addStretch(1);
    // The badge appears only while reviews are waiting, and its accessible name carries the count.
    if (model_.pendingReviewCount() > 0) {
      auto* badge = text(QString::number(model_.pendingReviewCount()), TextStyle::caption, QColor(Qt::white), false,
                         QFont::DemiBold);
      badge->setObjectName(QStringLiteral("reviewBadge"));
      badge->setAccessibleName(QString::number(model_.pendingReviewCount()) +
                               QStringLiteral(" conversations to review"));
      badge->setContentsMargins(7, 2, 7, 2);
      badge->setAttribute(Qt::WA_TransparentForMouseEvents);
      const QColor blue = TidewickBrand::wickBlue.resolve();
      // A radius of half the badge's hint height rounds its ends into a pill: a 20-pixel-high
      // badge gets 10 px.
      badge->setStyleSheet(QStringLiteral("background-color: %1; border-radius: %2px;")
                               .arg(blue.name())
                               .arg(badge->sizeHint().height() / 2));
      inside->addWidget(badge);
    }
    connect(review, &QPushButton::clicked, this, [this] { model_.openConversationReview(); });
    rows->addWidget(review);
    auto* open = largeButton(QStringLiteral("Open Conversations"));
    connect(open, &QPushButton::clicked, this, [this] { model_.openConversations(); });
    rows->addWidget(open);
  }
  return section;
}

// ---- Account ----

QWidget* TidewickSettings::account() {
  // With account details: the account row, the user row, the subscription box and the marketplace
  // link; without them, a single unavailable note. The disconnect button follows in both cases.
  auto* section = new QWidget;
  auto* rows = column(section, 14);
  const auto& details = model_.accountDetails();
  if (details) {
    std::vector<QWidget*> texts{sectionLabel(QStringLiteral("Account"))};
    QString name;
    // When the details carry a location-name field, its value or the fallback wins even over a
    // known account name; only without the field is the model's account name used.
    if (details->hasLocationNameField) {
      name = details->locationName.value_or(kNameUnavailable);
    } else {
      name = model_.accountName().isEmpty() ? kNameUnavailable : model_.accountName();
    }
    texts.push_back(text(name, TextStyle::body));
    // The agency line appears when either its name or its logo is known.
    if (details->agencyName || details->agencyLogoURL) {
      auto* agency = new QWidget;
      auto* line = new QHBoxLayout(agency);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(6);
      if (details->agencyLogoURL) {
        QWidget* logo = accountLogo(*details->agencyLogoURL, 24, https_);
        logo->setAccessibleName(QString());
        logo->setObjectName(QStringLiteral("agencyLogo"));
        line->addWidget(logo);
      }
      if (details->agencyName) {
        line->addWidget(secondaryText(QStringLiteral("Part of ") + *details->agencyName, TextStyle::callout));
      }
      line->addStretch(1);
      texts.push_back(agency);
    }
    const QString& company = model_.companyName();
    // The company line shows only when it adds something: not empty, and different from both the
    // agency name and the account name.
    if (!company.isEmpty() && company != details->agencyName && company != model_.accountName()) {
      texts.push_back(secondaryText(company, TextStyle::caption));
    }
    rows->addWidget(identityRow(accountLogo(model_.logoURL(), 32, https_), texts));

    if (!model_.userName().isEmpty() || !model_.userEmail().isEmpty()) {
      std::vector<QWidget*> user{sectionLabel(QStringLiteral("User"))};
      if (!model_.userName().isEmpty()) user.push_back(text(model_.userName(), TextStyle::body));
      if (!model_.userEmail().isEmpty()) user.push_back(secondaryText(model_.userEmail(), TextStyle::caption));
      // The same initials are drawn in the avatar's placeholder and used as its accessible name.
      const QString letters = initials(model_.userName(), model_.userEmail());
      // The lambda draws a tinted circle with the initials centred in bounds; AccountImage decides
      // when to draw it instead of the photo.
      auto* avatar = new AccountImage(
          model_.userPhotoURL(), 32, AccountImage::Shape::avatar,
          [letters](QPainter& painter, const QRect& bounds) {
            QColor fill = secondaryLabel(QApplication::palette());
            // The fill keeps a fifth of the secondary label's alpha: a fully opaque colour ends at
            // 0.2.
            fill.setAlphaF(fill.alphaF() * 0.2);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawEllipse(bounds);
            QFont font = textStyleFont(TextStyle::caption, QApplication::font());
            font.setWeight(QFont::DemiBold);
            painter.setFont(font);
            painter.setPen(QApplication::palette().color(QPalette::WindowText));
            painter.drawText(bounds, Qt::AlignCenter, letters);
          },
          https_);
      avatar->setObjectName(QStringLiteral("avatar"));
      avatar->setAccessibleName(letters);
      rows->addWidget(identityRow(avatar, user));
    }
    rows->addWidget(divider());

    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("subscription"));
    box->setAutoFillBackground(true);
    QPalette boxPalette = box->palette();
    boxPalette.setColor(QPalette::Window, TidewickBrand::header.resolve());
    box->setPalette(boxPalette);
    // The palette fill alone is square; the rule names this widget's object name, so it rounds
    // only the box's corners and doesn't reach its children.
    box->setStyleSheet(QStringLiteral("#subscription { background-color: %1; border-radius: 8px; }")
                           .arg(TidewickBrand::header.resolve().name()));
    auto* items = column(box, 6);
    items->setContentsMargins(12, 12, 12, 12);
    items->addWidget(sectionLabel(QStringLiteral("Subscription")));
    const bool complimentary = model_.billingStatus() == kComplimentary;
    const QString& label = model_.subscriptionLabel();
    // With a marketplace status: plan name and a status grid, with the complimentary label as the
    // grid's second row. Without one: the label alone, else "Complimentary" or "Billing
    // unavailable".
    if (details->marketplaceStatus) {
      items->addWidget(text(details->planName.value_or(QStringLiteral("Plan unavailable")), TextStyle::headline));
      auto* grid = new QGridLayout;
      grid->setContentsMargins(0, 0, 0, 0);
      grid->setHorizontalSpacing(12);
      grid->addWidget(secondaryText(QStringLiteral("Marketplace status"), TextStyle::callout), 0, 0);
      grid->addWidget(text(*details->marketplaceStatus, TextStyle::callout), 0, 1);
      if (complimentary && !label.isEmpty()) {
        grid->addWidget(secondaryText(QStringLiteral("Tidewick access"), TextStyle::callout), 1, 0);
        grid->addWidget(text(label, TextStyle::callout), 1, 1);
      }
      // Stretching an empty third column keeps the two filled columns at their natural width, on
      // the left.
      grid->setColumnStretch(2, 1);
      items->addLayout(grid);
    } else if (!label.isEmpty()) {
      items->addWidget(text(label, TextStyle::body));
    } else {
      items->addWidget(text(complimentary ? QStringLiteral("Complimentary") : QStringLiteral("Billing unavailable"),
                            TextStyle::body));
    }
    if (complimentary && !label.isEmpty()) {
      items->addWidget(secondaryText(QStringLiteral("Your Marketplace plan keeps its existing billing terms."),
                                     TextStyle::caption, true));
    }
    if (details->marketplaceURL) {
      QToolButton* marketplace = link(QStringLiteral("Open App Marketplace"), QStringLiteral("arrow.up.right.square"));
      // The URL is copied in at build time; whether it opened is ignored.
      connect(marketplace, &QToolButton::clicked, this,
              [this, url = *details->marketplaceURL] { workspace_.open(url, [](bool) {}); });
      items->addWidget(marketplace, 0, Qt::AlignLeft);
      items->addWidget(secondaryText(QStringLiteral("Choose Installed Apps, then Tidewick to see your options."),
                                     TextStyle::caption, true));
    } else {
      items->addWidget(text(QStringLiteral("Marketplace link unavailable. Open App Marketplace in your CRM."),
                            TextStyle::caption, std::nullopt, true));
    }
    rows->addWidget(box);
  } else {
    rows->addWidget(
        secondaryText(QStringLiteral("Account details are unavailable. Check this Mac\u2019s connection to Tidewick."),
                      TextStyle::body, true));
  }
  rows->addWidget(divider());
  auto* disconnect = new QPushButton(QStringLiteral("Disconnect this Mac"));
  disconnect->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  QPalette red = disconnect->palette();
  red.setColor(QPalette::ButtonText, kSystemRed.resolve());
  disconnect->setPalette(red);
  // The click goes straight to the model's disconnect.
  connect(disconnect, &QPushButton::clicked, this, [this] { model_.disconnect(); });
  rows->addWidget(disconnect, 0, Qt::AlignLeft);
  return section;
}

// ---- Preferences ----

QWidget* TidewickSettings::preferences() {
  auto* section = new QWidget;
  auto* rows = column(section, 14);
  // Sync options need both pairing and a known location; without them the page starts at "This
  // Mac".
  if (model_.paired() && !model_.lastLocationId().isEmpty()) {
    auto* modes = new QComboBox;
    for (const ConversationSyncMode mode : kConversationSyncModes)
      modes->addItem(::title(mode), static_cast<int>(mode));
    // findData gives -1 for a mode not in the menu, which leaves it with no selection.
    modes->setCurrentIndex(modes->findData(static_cast<int>(model_.conversationSyncMode())));
    // activated fires only for a user pick. Review applies at once; any other new mode waits for
    // confirmation, and picking the current mode does nothing. proposeSyncChange's refresh
    // rebuilds the menu at the model's value while the alert is open.
    connect(modes, &QComboBox::activated, this, [this, modes](int index) {
      const auto mode = static_cast<ConversationSyncMode>(modes->itemData(index).toInt());
      if (mode == ConversationSyncMode::review) {
        model_.setConversationSyncMode(mode);
        refresh();
      } else if (mode != model_.conversationSyncMode()) {
        proposeSyncChange({mode});
      }
    });
    rows->addWidget(picker(QStringLiteral("Start conversation sync"), modes, false));
    rows->addWidget(secondaryText(QStringLiteral("Connected conversations sync both ways."), TextStyle::caption));
    if (model_.conversationSyncMode() == ConversationSyncMode::review) {
      rows->addWidget(
          secondaryText(QStringLiteral("New conversations wait for you to connect them."), TextStyle::caption));
    } else {
      const bool creates = model_.createsMissingContacts();
      auto* create = checkbox(QStringLiteral("Create a contact when there\u2019s no match"), creates);
      // clicked carries the new state: turning on waits for confirmation, turning off applies at
      // once.
      connect(create, &QCheckBox::clicked, this, [this](bool on) {
        if (on) {
          proposeSyncChange({std::nullopt});
        } else {
          model_.setCreatesMissingContacts(false);
          refresh();
        }
      });
      rows->addWidget(create);
      rows->addWidget(secondaryText(creates
                                        ? QStringLiteral("Conversations with multiple matches still wait for review.")
                                        : QStringLiteral("Conversations without one matching contact wait for review."),
                                    TextStyle::caption, true));
    }
    rows->addWidget(divider());
  }

  rows->addWidget(sectionLabel(QStringLiteral("This Mac")));
  auto* transcribe = checkbox(QStringLiteral("Transcribe voice messages"), transcription_.enabled());
  // While transcription is preparing, its checkbox and language menu are disabled; busyChanged
  // rebuilds the page when that ends.
  transcribe->setEnabled(!transcription_.busy());
  connect(transcribe, &QCheckBox::clicked, this, [this](bool on) {
    transcription_.setEnabled(on);
    refresh();
  });
  rows->addWidget(transcribe);
  if (transcription_.enabled()) {
    auto* languages = new QComboBox;
    for (const TranscriptionLanguage& language : TranscriptionSettings::languages) {
      languages->addItem(language.name, language.code);
    }
    // A stored language missing from the list gives -1 and leaves the menu with no selection.
    languages->setCurrentIndex(languages->findData(transcription_.language()));
    languages->setEnabled(!transcription_.busy());
    connect(languages, &QComboBox::activated, this, [this, languages](int index) {
      transcription_.setLanguage(languages->itemData(index).toString());
      refresh();
    });
    rows->addWidget(picker(QStringLiteral("Voice language"), languages, true));
  }
  if (transcription_.busy())
    rows->addWidget(text(QStringLiteral("Preparing voice transcription…"), TextStyle::caption));
  if (transcription_.error()) rows->addWidget(text(*transcription_.error(), TextStyle::caption, std::nullopt, true));
  // Each preference below writes to the model and refreshes at once, without waiting for a change
  // signal.
  auto* login = checkbox(QStringLiteral("Open Tidewick when this Mac starts"), model_.launchAtLogin());
  connect(login, &QCheckBox::clicked, this, [this](bool on) {
    model_.setLaunchAtLogin(on);
    refresh();
  });
  rows->addWidget(login);
  auto* awake = checkbox(QStringLiteral("Keep this Mac awake while connected"), model_.keepAwake());
  connect(awake, &QCheckBox::clicked, this, [this](bool on) {
    model_.setKeepAwake(on);
    refresh();
  });
  rows->addWidget(awake);
  rows->addWidget(divider());

  rows->addWidget(sectionLabel(QStringLiteral("Updates")));
  auto* automatic = checkbox(QStringLiteral("Install updates automatically"), updater_.installsAutomatically());
  connect(automatic, &QCheckBox::clicked, this, [this](bool on) {
    updater_.setInstallsAutomatically(on);
    refresh();
  });
  rows->addWidget(automatic);
  auto* buttons = new QHBoxLayout;
  auto* check = smallButton(QStringLiteral("Check and install updates"));
  // Disabled while the updater is busy; inProgressChanged rebuilds the page when it finishes.
  check->setEnabled(!updater_.inProgress());
  connect(check, &QPushButton::clicked, this, [this] { updater_.check(QStringLiteral("manual")); });
  buttons->addWidget(check);
  auto* whatsNew = smallButton(QStringLiteral("What\u2019s New"));
  connect(whatsNew, &QPushButton::clicked, this, [this] { model_.openChangelog(); });
  buttons->addWidget(whatsNew);
  buttons->addStretch(1);
  rows->addLayout(buttons);
  // The updater's latest status line shows only when it has one.
  if (updater_.status()) rows->addWidget(secondaryText(*updater_.status(), TextStyle::caption, true));
  rows->addWidget(divider());
  auto* quit = largeButton(QStringLiteral("Quit Tidewick"));
  quit->setMinimumWidth(200);
  // The model's quit hook is the app's single quit request, which stops the agent before leaving.
  connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });
  rows->addWidget(quit, 0, Qt::AlignHCenter);
  return section;
}

// ---- Help & Support ----

QWidget* TidewickSettings::support() {
  auto* section = new QWidget;
  auto* rows = column(section, 14);
  rows->addWidget(sectionLabel(QStringLiteral("Guides")));
  auto* help = new QPushButton(QStringLiteral("Tidewick help"));
  connect(help, &QPushButton::clicked, this, [this] { model_.openSupportPage(); });
  rows->addWidget(help, 0, Qt::AlignLeft);
  auto* sending = new QPushButton(QStringLiteral("Sending guide"));
  connect(sending, &QPushButton::clicked, this, [this] { model_.openSupportPage(QStringLiteral("sending-channel")); });
  rows->addWidget(sending, 0, Qt::AlignLeft);
  rows->addWidget(divider());
  rows->addWidget(sectionLabel(QStringLiteral("Contact support")));
  auto* email = new QPushButton(QStringLiteral("Email support with diagnostics…"));
  connect(email, &QPushButton::clicked, this, [this] {
    // Only a weak pointer is captured: the answer may come after the window is gone, and then it
    // does nothing.
    model_.composeSupportEmail([self = QPointer<TidewickSettings>(this)](std::optional<QString> error) {
      if (self) self->showSupportEmailError(std::move(error));
    });
  });
  rows->addWidget(email, 0, Qt::AlignLeft);
  rows->addWidget(secondaryText(QStringLiteral("You can review the attachment before sending."), TextStyle::callout));
  QToolButton* maker = link(kMakerLine);
  connect(maker, &QToolButton::clicked, this, [this] { workspace_.open(QUrl(kMakerLink), [](bool) {}); });
  rows->addWidget(maker, 0, Qt::AlignLeft);
  rows->addWidget(divider());

  rows->addWidget(sectionLabel(QStringLiteral("Diagnostics")));
  const QString version = model_.appVersion();
  rows->addWidget(
      valueRow(QStringLiteral("Tidewick version"), version.isEmpty() ? QStringLiteral("Unavailable") : version));
  // Report states are shown only while paired.
  if (model_.paired()) {
    rows->addWidget(valueRow(QStringLiteral("Automatic reports"), model_.diagnosticsStatus()));
    rows->addWidget(valueRow(QStringLiteral("Crash reports"), model_.incidentStatus()));
  }
  const UpdaterDiagnostics history = updater_.diagnostics();
  // An unknown history flag counts as available.
  const bool unavailable = history.historyUnavailable.value_or(false);
  if (unavailable) rows->addWidget(text(QStringLiteral("Update history is unavailable."), TextStyle::body));
  if (history.lastCheck) {
    rows->addWidget(valueRow(QStringLiteral("Last update check"), history.lastCheck->displayDate()));
    rows->addWidget(valueRow(QStringLiteral("Result"), history.lastCheck->summary()));
  } else if (!unavailable) {
    rows->addWidget(valueRow(QStringLiteral("Last update check"), QStringLiteral("No check recorded")));
  }
  // The last block shows only as its own event: with no last check, or at a different time from
  // it.
  if (history.lastBlock && (!history.lastCheck || history.lastBlock->at != history.lastCheck->at)) {
    rows->addWidget(valueRow(QStringLiteral("Last blocked update"), history.lastBlock->summary()));
    rows->addWidget(secondaryText(history.lastBlock->displayDate(), TextStyle::caption));
  }
  return section;
}
