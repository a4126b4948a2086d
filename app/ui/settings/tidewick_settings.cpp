/*
 * Builds the settings window: a header with the model's status, a band holding the section tabs,
 * and a scroll area that holds one section at a time. The model's settings section decides what
 * shows: choosing a tab writes it, and its change signal makes showSection sync the tabs and build
 * the section. Appearance changes recolour the band and scroll surface, then build the current
 * section again in place. The window also runs the confirmation alert for sync changes that the
 * Preferences section proposes and the error alert for the support e-mail, each opened
 * window-modal and deleted when it closes.
 */
#include "app/ui/settings/tidewick_settings.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTextBoundaryFinder>

#include "app/model/messages_setup/messages_setup.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/brand/tidewick_header.hpp"
#include "app/ui/settings/account_section.hpp"
#include "app/ui/settings/connection_section.hpp"
#include "app/ui/settings/preferences_section.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/settings/support_section.hpp"

using namespace settings_blocks;
using settings_rows::column;

// The shown line and the link are both built from the same build-time macro, so they stay in step;
// the line formats it for display.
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
  setFixedSize(kWidth, kHeight);
  setWindowTitle(QStringLiteral("Tidewick Settings"));
  auto* frame = column(this, 0);

  // The header starts with the model's status; showStatus keeps it current.
  header_ = new TidewickHeader(QString(), model_.status());
  frame->addWidget(header_);

  // The picker's band continues the header's colour.
  auto* band = new QWidget;
  // The band fills its own background so the window colour that applyAppearance sets in its
  // palette is painted.
  band->setAutoFillBackground(true);
  auto* bandLine = new QHBoxLayout(band);
  bandLine->setContentsMargins(16, 0, 16, 12);
  picker_ = new QTabBar;
  picker_->setAccessibleName(QStringLiteral("Settings section"));
  picker_->setExpanding(false);
  picker_->setDrawBase(false);
  picker_->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  // Each tab carries its section's value, so hiding a tab leaves the index-to-section lookup
  // intact.
  for (const MacSettingsSection section : kMacSettingsSections) {
    const int index = picker_->addTab(settings_blocks::literalTitle(toRaw(section)));
    picker_->setTabData(index, static_cast<int>(section));
  }
  bandLine->addWidget(picker_, 0, Qt::AlignCenter);
  frame->addWidget(band);
  frame->addWidget(divider());

  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  frame->addWidget(scroll_, 1);

  connect(picker_, &QTabBar::currentChanged, this, [this](int index) {
    // `refreshing_` stops showPicker's own index changes from writing back to the model; an index
    // below 0 means no tab is current.
    if (refreshing_ || index < 0) return;
    model_.setSettingsSection(static_cast<MacSettingsSection>(picker_->tabData(index).toInt()));
  });

  // Pairing changes whether the Account tab shows and whether the header shows an indicator.
  connect(&model_, &AppModel::pairedChanged, this, [this] {
    showPicker();
    showIndicator();
  });
  connect(&model_, &AppModel::statusChanged, this, &TidewickSettings::showStatus);
  for (const auto signal : {&AppModel::billingStatusChanged, &AppModel::messagesSetupChanged,
                            &AppModel::diskAccessChanged, &AppModel::hasAccessibilityAccessChanged,
                            &AppModel::messagesAutomationChanged, &AppModel::diagnosticEventsChanged,
                            &AppModel::syncCountsUnavailableChanged, &AppModel::unreadableMessageCountChanged,
                            &AppModel::receiptReportErrorCountChanged, &AppModel::onlineChanged}) {
    // Each of these signals is a field that statusColor reads, or the online state it falls back
    // to.
    connect(&model_, signal, this, &TidewickSettings::showIndicator);
  }
  // A lambda, because showSection takes an argument this signal doesn't carry.
  connect(&model_, &AppModel::settingsSectionChanged, this, [this] { showSection(); });
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this, &TidewickSettings::applyAppearance);
  // applyAppearance also sets the indicator and builds the first section, so the constructor
  // doesn't call showSection itself.
  applyAppearance();
  showStatus();
}

// The brand surface colour is resolved on each paint, so the window follows the appearance.
void TidewickSettings::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), TidewickBrand::surface.resolve());
}

// A change with a mode is a sync-mode change; one without a mode turns on contact creation.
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
  // When contacts are already created, connecting by sync mode can also create a contact, so the
  // message says so.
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
  // Any billing, sign-in, disk access, accessibility, automation or sync problem gives the warning
  // colour; otherwise online gives the online colour and offline the secondary label colour.
  if (model_.billingStatus() == QStringLiteral("past_due") || model_.needsIMessageSignIn() ||
      model_.needsFullDiskAccess() || !model_.hasAccessibilityAccess() ||
      model_.messagesAutomation() != MessagesAutomation::allowed || model_.hasConversationSyncIssue()) {
    return TidewickBrand::warning.resolve();
  }
  if (model_.online()) return TidewickBrand::online.resolve();
  return secondaryLabel(palette());
}

// The name is used when set, else the e-mail. It is split on spaces and "@", skipping empty
// pieces, and the first character of each of up to two pieces is upper-cased: "river stone" gives
// "RS", "mary ann smith" gives "MA". Empty name and e-mail give "?".
QString TidewickSettings::initials(const QString& userName, const QString& userEmail) {
  const QString& source = userName.isEmpty() ? userEmail : userName;
  QString result;
  int taken = 0;
  for (const QString& piece : source.split(QRegularExpression(QStringLiteral("[ @]")), Qt::SkipEmptyParts)) {
    // The counter reaches 2 only on the third piece, so at most two pieces are used.
    if (taken++ == 2) break;
    // The first user-perceived character, upper-cased in full.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, piece);
    // The first boundary ends the first grapheme; if none is found, the whole piece is used.
    // Upper-casing the grapheme as a string keeps combined characters together.
    const qsizetype end = finder.toNextBoundary();
    result += piece.left(end > 0 ? end : piece.size()).toUpper();
  }
  return result.isEmpty() ? QStringLiteral("?") : result;
}

QString TidewickSettings::unreadableDetail(int count) {
  // The count is plural unless it is 1: 1 gives "1 message", 0 or 3 give "messages".
  return QStringLiteral("Tidewick couldn\u2019t read ") + QString::number(count) + QStringLiteral(" message") +
         (count == 1 ? QString() : QStringLiteral("s")) +
         QStringLiteral(
             ". Those messages remain in Messages. Other readable messages can continue syncing. Open Help & Support "
             "for help.");
}

QString TidewickSettings::receiptErrorDetail(int count) {
  // The same rule with "es": 1 gives "status", 2 gives "statuses".
  return QStringLiteral("Tidewick couldn\u2019t check or update ") + QString::number(count) +
         QStringLiteral(" message status") + (count == 1 ? QString() : QStringLiteral("es")) +
         QStringLiteral(". It will retry without sending those messages again.");
}

void TidewickSettings::showStatus() { header_->setStatus(model_.status()); }

void TidewickSettings::showIndicator() {
  // The indicator shows only while paired.
  header_->setIndicator(model_.paired() ? std::optional<QColor>(statusColor()) : std::nullopt);
}

void TidewickSettings::applyAppearance() {
  showIndicator();
  // The band is the tab bar's parent, set when the tab bar went into the band's layout.
  if (auto* band = picker_->parentWidget()) {
    QPalette palette = band->palette();
    palette.setColor(QPalette::Window, TidewickBrand::header.resolve());
    band->setPalette(palette);
  }
  // The section scrolls on the window's surface, not the desktop's grey.
  QPalette surface = scroll_->palette();
  surface.setColor(QPalette::Window, TidewickBrand::surface.resolve());
  scroll_->setPalette(surface);
  // The viewport paints that surface itself, otherwise the area behind a short section would keep
  // the default colour.
  scroll_->viewport()->setPalette(surface);
  scroll_->viewport()->setAutoFillBackground(true);
  // The sections take the appearance's colours when they are built.
  showSection(true);
}

void TidewickSettings::showPicker() {
  // Set for the whole loop so the currentChanged handler ignores these index changes.
  refreshing_ = true;
  const MacSettingsSection shown = model_.settingsSection();
  for (int index = 0; index < picker_->count(); ++index) {
    const auto section = static_cast<MacSettingsSection>(picker_->tabData(index).toInt());
    // Only the Account tab depends on pairing; it hides while unpaired.
    picker_->setTabVisible(index, section != MacSettingsSection::account || model_.paired());
    if (section == shown) picker_->setCurrentIndex(index);
  }
  refreshing_ = false;
}

void TidewickSettings::showSection(bool again) {
  showPicker();
  const MacSettingsSection section = model_.settingsSection();
  // The same section, without a forced rebuild, is left as it is.
  if (shownSection_ == section && !again) return;
  // The same section built again stays where it was scrolled to; another
  // section starts at the top.
  const int keep = shownSection_ == section ? scroll_->verticalScrollBar()->value() : 0;
  if (section_) {
    // The old content may be running the signal that led here.
    scroll_->takeWidget();
    // takeWidget stopped setWidget from deleting the old content at once; hidden and moved under
    // the window, it is deleted only once control is back in the event loop.
    section_->hide();
    section_->setParent(this);
    section_->deleteLater();
  }
  auto* page = new QWidget;
  page->setAutoFillBackground(false);
  auto* padded = column(page, 0);
  padded->setContentsMargins(20, 20, 20, 20);
  padded->addWidget(buildSection(section));
  // The stretch keeps short sections at the top of the scroll area.
  padded->addStretch(1);
  scroll_->setWidget(page);
  page->setObjectName(QStringLiteral("section"));
  section_ = page;
  shownSection_ = section;
  // Set after the new page is in place: the previous offset for a rebuild, the top for another
  // section.
  scroll_->verticalScrollBar()->setValue(keep);
}

QWidget* TidewickSettings::buildSection(MacSettingsSection section) {
  switch (section) {
    case MacSettingsSection::connection:
      return new ConnectionSection(model_, clock_, permissions_, https_);
    case MacSettingsSection::account:
      return new AccountSection(model_, https_, workspace_);
    case MacSettingsSection::preferences:
      return new PreferencesSection(model_, transcription_, updater_,
                                    [this](const SyncChange& change) { proposeSyncChange(change); });
    case MacSettingsSection::support:
      return new SupportSection(model_, updater_, workspace_, [this] {
        // The e-mail result may arrive after the window is gone; the guarded pointer drops it
        // then.
        model_.composeSupportEmail([self = QPointer<TidewickSettings>(this)](std::optional<QString> error) {
          if (self) self->showSupportEmailError(std::move(error));
        });
      });
  }
  // Reached only for a value outside the listed sections.
  return nullptr;
}

// ---- The sync confirmation ----

void TidewickSettings::proposeSyncChange(const SyncChange& change) {
  // The section's controls keep showing the model's values while it waits.
  proposedSyncChange_ = change;
  // An alert still open is replaced; the old one is deleted later, not while its own signals may
  // be running.
  if (syncAlert_) syncAlert_->deleteLater();
  syncAlert_ = new QMessageBox(this);
  syncAlert_->setWindowTitle(QStringLiteral("Tidewick"));
  syncAlert_->setText(title(change));
  syncAlert_->setInformativeText(message(change));
  QPushButton* cancel = syncAlert_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  QPushButton* turnOn = syncAlert_->addButton(QStringLiteral("Turn on"), QMessageBox::AcceptRole);
  syncAlert_->setDefaultButton(turnOn);
  syncAlert_->setEscapeButton(cancel);
  // Only "Turn on" applies the change; Cancel or Escape just closes the alert.
  connect(turnOn, &QPushButton::clicked, this, [this, change] {
    if (change.mode) {
      model_.setConversationSyncMode(*change.mode);
    } else {
      model_.setCreatesMissingContacts(true);
    }
  });
  // Every way the alert goes away clears the pending change.
  connect(syncAlert_, &QMessageBox::finished, this, [this] { endSyncAlert(); });
  // open() shows the alert window-modal and returns at once; the outcome arrives through the
  // handlers above.
  syncAlert_->open();
}

void TidewickSettings::endSyncAlert() {
  proposedSyncChange_.reset();
  if (syncAlert_) syncAlert_->deleteLater();
  syncAlert_ = nullptr;
}

void TidewickSettings::showSupportEmailError(std::optional<QString> error) {
  supportEmailError_ = std::move(error);
  // No error means the e-mail opened, so nothing is shown.
  if (!supportEmailError_) return;
  if (supportEmailAlert_) supportEmailAlert_->deleteLater();
  supportEmailAlert_ = new QMessageBox(this);
  supportEmailAlert_->setWindowTitle(QStringLiteral("Tidewick"));
  supportEmailAlert_->setText(QStringLiteral("Couldn't open support email"));
  supportEmailAlert_->setInformativeText(*supportEmailError_);
  // The only button, OK, also answers Escape.
  QPushButton* ok = supportEmailAlert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
  supportEmailAlert_->setEscapeButton(ok);
  connect(supportEmailAlert_, &QMessageBox::finished, this, [this] {
    // Closing the alert clears the stored error and deletes the alert later.
    supportEmailError_.reset();
    if (supportEmailAlert_) supportEmailAlert_->deleteLater();
    supportEmailAlert_ = nullptr;
  });
  supportEmailAlert_->open();
}
