// The settings window's Help & Support section: the guides, contacting
// support, and the diagnostics (version, report statuses while paired, the
// updater's history). Each part follows the change signals of the fields it
// shows and changes in place.
#pragma once

#include <QWidget>

#include <functional>

class AppModel;
class AutoUpdate;
class QLabel;

namespace platform {
class Workspace;
}

namespace settings_rows {
class ValueRow;
}

class SupportSection final : public QWidget {
  Q_OBJECT

 public:
  // `workspace` opens the telephone link; `emailSupport` composes the e-mail
  // to support.
  SupportSection(AppModel& model, AutoUpdate& updater, platform::Workspace& workspace,
                 std::function<void()> emailSupport, QWidget* parent = nullptr);

 private:
  void showReports();
  void showHistory();

  AppModel& model_;
  AutoUpdate& updater_;
  platform::Workspace& workspace_;
  std::function<void()> emailSupport_;

  settings_rows::ValueRow* reports_;
  settings_rows::ValueRow* crashes_;
  QLabel* historyUnavailable_;
  settings_rows::ValueRow* lastCheck_;
  settings_rows::ValueRow* result_;
  settings_rows::ValueRow* lastBlock_;
  QLabel* lastBlockDate_;
};
