/*
 * Builds the Preferences section's controls once and keeps each group in step with its own source:
 * the model for sync and this Mac's options, the transcription settings, and the updater. The
 * constructor adds the sync, this Mac and updates groups to one column, fills them through the
 * show methods, then connects each source's change signals to the show method for that group only.
 * A user action writes to its source and calls the show method again, so the control always ends
 * up showing the stored value. Sync changes other than choosing review mode or turning contact
 * creation off go through `propose_`, which asks for confirmation, and are applied only if the
 * user accepts.
 */
#include "app/ui/settings/preferences_section.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "app/model/app_model.hpp"
#include "app/model/transcription/transcription_settings.hpp"
#include "app/model/updater/auto_update.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/settings/settings_rows.hpp"

using namespace settings_blocks;
using namespace settings_rows;

PreferencesSection::PreferencesSection(AppModel& model, TranscriptionSettings& transcription, AutoUpdate& updater,
                                       std::function<void(const TidewickSettings::SyncChange&)> propose,
                                       QWidget* parent)
    : QWidget(parent), model_(model), transcription_(transcription), updater_(updater), propose_(std::move(propose)) {
  // The add methods must run before any show method, because the show methods use every control
  // pointer those methods set.
  auto* rows = column(this, 14);
  addSync(rows);
  addThisMac(rows);
  addUpdates(rows);

  // Fill every group once now; the connections below only refresh the groups on later changes.
  showSync();
  showTranscription();
  showThisMac();
  showUpdates();
  // The sync group shows only with pairing and a last location, so changes to either refresh it
  // along with the sync settings.
  connect(&model_, &AppModel::pairedChanged, this, &PreferencesSection::showSync);
  for (const auto signal : {&AppModel::lastLocationIdChanged, &AppModel::conversationSyncChanged}) {
    connect(&model_, signal, this, &PreferencesSection::showSync);
  }
  for (const auto signal : {&TranscriptionSettings::enabledChanged, &TranscriptionSettings::busyChanged,
                            &TranscriptionSettings::errorChanged, &TranscriptionSettings::languageChanged}) {
    connect(&transcription_, signal, this, &PreferencesSection::showTranscription);
  }
  for (const auto signal : {&AppModel::launchAtLoginChanged, &AppModel::keepAwakeChanged}) {
    connect(&model_, signal, this, &PreferencesSection::showThisMac);
  }
  for (const auto signal :
       {&AutoUpdate::inProgressChanged, &AutoUpdate::statusChanged, &AutoUpdate::installsAutomaticallyChanged}) {
    connect(&updater_, signal, this, &PreferencesSection::showUpdates);
  }
}

void PreferencesSection::addSync(QBoxLayout* rows) {
  modes_ = new QComboBox;
  // Each item carries the mode's integer value, so the handler and showSync find a mode by value,
  // not by its position in the menu.
  for (const ConversationSyncMode mode : kConversationSyncModes) modes_->addItem(::title(mode), static_cast<int>(mode));
  // `activated` fires only when the user picks an item, not when showSync sets the index, so
  // refreshing never leads to a new proposal.
  connect(modes_, &QComboBox::activated, this, [this](int index) {
    const auto mode = static_cast<ConversationSyncMode>(modes_->itemData(index).toInt());
    // Review mode is applied at once. Any other mode that differs from the current one is proposed
    // instead, and showSync runs first to put the menu back on the model's mode while the
    // confirmation is open. Picking the mode already in effect does nothing.
    if (mode == ConversationSyncMode::review) {
      model_.setConversationSyncMode(mode);
      showSync();
    } else if (mode != model_.conversationSyncMode()) {
      showSync();
      propose_({mode});
    }
  });
  modesRow_ = picker(QStringLiteral("Start conversation sync"), modes_, false);
  rows->addWidget(modesRow_);
  syncCaption_ = secondaryText(QStringLiteral("Connected conversations sync both ways."), TextStyle::caption);
  rows->addWidget(syncCaption_);
  reviewCaption_ = secondaryText(QStringLiteral("New conversations wait for you to connect them."), TextStyle::caption);
  rows->addWidget(reviewCaption_);
  // Created unchecked; showSync sets the real state from the model.
  createContacts_ = checkbox(QStringLiteral("Create a contact when there\u2019s no match"), false);
  connect(createContacts_, &QCheckBox::clicked, this, [this](bool on) {
    // Turning contact creation on needs confirmation: showSync unchecks the box again, then a
    // change with no mode is proposed, which the window reads as the contact-creation change.
    // Turning it off is applied at once.
    if (on) {
      showSync();
      propose_({std::nullopt});
    } else {
      model_.setCreatesMissingContacts(false);
      showSync();
    }
  });
  rows->addWidget(createContacts_);
  // The caption's text depends on whether contacts are created, so showSync fills it.
  createCaption_ = secondaryText(QString(), TextStyle::caption, true);
  rows->addWidget(createCaption_);
  syncDivider_ = divider();
  rows->addWidget(syncDivider_);
}

void PreferencesSection::addThisMac(QBoxLayout* rows) {
  rows->addWidget(sectionLabel(QStringLiteral("This Mac")));
  transcribe_ = checkbox(QStringLiteral("Transcribe voice messages"), false);
  // The toggle writes straight to the transcription settings; showTranscription then shows the
  // stored value and whether the settings are busy.
  connect(transcribe_, &QCheckBox::clicked, this, [this](bool on) {
    transcription_.setEnabled(on);
    showTranscription();
  });
  rows->addWidget(transcribe_);
  languages_ = new QComboBox;
  // Each item carries the language code, which showTranscription looks up to select the stored
  // language.
  for (const TranscriptionLanguage& language : TranscriptionSettings::languages) {
    languages_->addItem(language.name, language.code);
  }
  connect(languages_, &QComboBox::activated, this, [this](int index) {
    transcription_.setLanguage(languages_->itemData(index).toString());
    showTranscription();
  });
  // A caption-sized row, so the label and menu use the smaller caption font.
  languagesRow_ = picker(QStringLiteral("Voice language"), languages_, true);
  rows->addWidget(languagesRow_);
  preparing_ = text(QStringLiteral("Preparing voice transcription…"), TextStyle::caption);
  rows->addWidget(preparing_);
  // Empty until showTranscription has an error to show.
  transcriptionError_ = text(QString(), TextStyle::caption, std::nullopt, true);
  rows->addWidget(transcriptionError_);
  launchAtLogin_ = checkbox(QStringLiteral("Open Tidewick when this Mac starts"), false);
  connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setLaunchAtLogin(on);
    showThisMac();
  });
  rows->addWidget(launchAtLogin_);
  keepAwake_ = checkbox(QStringLiteral("Keep this Mac awake while connected"), false);
  connect(keepAwake_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setKeepAwake(on);
    showThisMac();
  });
  rows->addWidget(keepAwake_);
  rows->addWidget(divider());
}

void PreferencesSection::addUpdates(QBoxLayout* rows) {
  rows->addWidget(sectionLabel(QStringLiteral("Updates")));
  installsAutomatically_ = checkbox(QStringLiteral("Install updates automatically"), false);
  connect(installsAutomatically_, &QCheckBox::clicked, this, [this](bool on) {
    updater_.setInstallsAutomatically(on);
    showUpdates();
  });
  rows->addWidget(installsAutomatically_);
  auto* buttons = new QHBoxLayout;
  check_ = smallButton(QStringLiteral("Check and install updates"));
  // showUpdates disables this button while an update is in progress.
  connect(check_, &QPushButton::clicked, this, [this] { updater_.check(QStringLiteral("manual")); });
  buttons->addWidget(check_);
  auto* whatsNew = smallButton(QStringLiteral("What\u2019s New"));
  connect(whatsNew, &QPushButton::clicked, this, [this] { model_.openChangelog(); });
  buttons->addWidget(whatsNew);
  buttons->addStretch(1);
  rows->addLayout(buttons);
  updateStatus_ = secondaryText(QString(), TextStyle::caption, true);
  rows->addWidget(updateStatus_);
  rows->addWidget(divider());
  auto* quit = largeButton(QStringLiteral("Quit Tidewick"));
  quit->setMinimumWidth(200);
  connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });
  rows->addWidget(quit, 0, Qt::AlignHCenter);
}

// Visibility follows pairing and the sync mode. For example, paired with a last location in review
// mode: the menu, sync caption, review caption and divider show, while the create-contacts box and
// its caption hide. Unpaired, or with an empty last location, every sync control hides.
void PreferencesSection::showSync() {
  const bool shown = model_.paired() && !model_.lastLocationId().isEmpty();
  const bool review = model_.conversationSyncMode() == ConversationSyncMode::review;
  const bool creates = model_.createsMissingContacts();
  for (QWidget* part : {modesRow_, syncCaption_, syncDivider_}) part->setVisible(shown);
  reviewCaption_->setVisible(shown && review);
  createContacts_->setVisible(shown && !review);
  createCaption_->setVisible(shown && !review);
  // findData gives -1 for a mode missing from the menu; the index is set only when it differs, so
  // a refresh with nothing new leaves the menu alone.
  const int mode = modes_->findData(static_cast<int>(model_.conversationSyncMode()));
  if (modes_->currentIndex() != mode) modes_->setCurrentIndex(mode);
  createContacts_->setChecked(creates);
  // The caption says which conversations still wait for review under the current contact-creation
  // setting.
  createCaption_->setText(creates ? QStringLiteral("Conversations with multiple matches still wait for review.")
                                  : QStringLiteral("Conversations without one matching contact wait for review."));
}

// While the settings are busy, the checkbox and language menu are disabled and the preparing note
// shows; the language row shows only while transcription is enabled.
void PreferencesSection::showTranscription() {
  const bool enabled = transcription_.enabled();
  const bool busy = transcription_.busy();
  transcribe_->setChecked(enabled);
  transcribe_->setEnabled(!busy);
  languagesRow_->setVisible(enabled);
  const int language = languages_->findData(transcription_.language());
  // Set only when it differs, for the same reason as the sync menu.
  if (languages_->currentIndex() != language) languages_->setCurrentIndex(language);
  languages_->setEnabled(!busy);
  preparing_->setVisible(busy);
  // The error label shows only while an error is present; with none, its text is cleared.
  transcriptionError_->setVisible(transcription_.error().has_value());
  transcriptionError_->setText(transcription_.error().value_or(QString()));
}

// Both boxes are read back from the model, so a value the model didn't store is not left checked.
void PreferencesSection::showThisMac() {
  launchAtLogin_->setChecked(model_.launchAtLogin());
  keepAwake_->setChecked(model_.keepAwake());
}

void PreferencesSection::showUpdates() {
  installsAutomatically_->setChecked(updater_.installsAutomatically());
  // Checking is blocked while the updater is in progress; the status line shows only while the
  // updater has a status.
  check_->setEnabled(!updater_.inProgress());
  updateStatus_->setVisible(updater_.status().has_value());
  updateStatus_->setText(updater_.status().value_or(QString()));
}
