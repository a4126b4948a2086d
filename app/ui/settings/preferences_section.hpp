// The settings window's Preferences section: conversation sync (with a
// paired location), this Mac's options (voice transcription, opening at
// login, keeping awake), updates, and Quit. Each part follows the change
// signals of the fields it shows and changes in place, so an open pop-up
// menu stays open while unrelated fields change.
#pragma once

#include <QWidget>

#include <functional>

#include "app/ui/settings/tidewick_settings.hpp"

class AppModel;
class AutoUpdate;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class TranscriptionSettings;

class PreferencesSection final : public QWidget {
  Q_OBJECT

 public:
  // `propose` asks to confirm a sync change; the section keeps showing the
  // model's values meanwhile.
  PreferencesSection(AppModel& model, TranscriptionSettings& transcription, AutoUpdate& updater,
                     std::function<void(const TidewickSettings::SyncChange&)> propose, QWidget* parent = nullptr);

 private:
  void addSync(QBoxLayout* rows);
  void addThisMac(QBoxLayout* rows);
  void addUpdates(QBoxLayout* rows);

  void showSync();
  void showTranscription();
  void showThisMac();
  void showUpdates();

  AppModel& model_;
  TranscriptionSettings& transcription_;
  AutoUpdate& updater_;
  std::function<void(const TidewickSettings::SyncChange&)> propose_;

  // Shown with a paired location.
  QWidget* modesRow_;
  QComboBox* modes_;
  QWidget* syncCaption_;
  QWidget* reviewCaption_;
  QCheckBox* createContacts_;
  QLabel* createCaption_;
  QWidget* syncDivider_;

  QCheckBox* transcribe_;
  QWidget* languagesRow_;
  QComboBox* languages_;
  QWidget* preparing_;
  QLabel* transcriptionError_;
  QCheckBox* launchAtLogin_;
  QCheckBox* keepAwake_;

  QCheckBox* installsAutomatically_;
  QPushButton* check_;
  QLabel* updateStatus_;
};
