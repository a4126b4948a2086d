// The settings window's content: the brand header with the connection
// status, the section picker, and the chosen section (Connection, Account,
// Preferences, Help & Support, each a view of its own in app/ui/settings) in
// a scroll area. It keeps no setting of its own; the only state here is a sync
// change waiting for confirmation and the last support e-mail error.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/model/app_model.hpp"

class AutoUpdate;
class QMessageBox;
class QScrollArea;
class QTabBar;
class QVBoxLayout;
class TidewickHeader;
class TranscriptionSettings;

namespace platform {
class Clock;
class HttpsClient;
class Workspace;
}  // namespace platform

class TidewickSettings final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 470;
  static constexpr int kHeight = 530;

  // A sync change the Preferences section proposes: a mode, or (no mode)
  // turning on the creation of missing contacts.
  struct SyncChange {
    std::optional<ConversationSyncMode> mode;
    friend bool operator==(const SyncChange&, const SyncChange&) = default;
  };

  // `permissions` shows the permissions window. `clock` dates the default
  // sender's last read. `https` fetches the account's pictures; `workspace`
  // opens the marketplace and telephone links.
  TidewickSettings(AppModel& model, platform::Clock& clock, std::function<void()> permissions,
                   TranscriptionSettings& transcription, AutoUpdate& updater, platform::HttpsClient& https,
                   platform::Workspace& workspace, QWidget* parent = nullptr);

  static QString title(const SyncChange& change);
  QString message(const SyncChange& change) const;
  QColor statusColor() const;
  // At most two upper-case initials of the name (else the e-mail), or "?".
  static QString initials(const QString& userName, const QString& userEmail);
  static QString unreadableDetail(int count);
  static QString receiptErrorDetail(int count);

  const std::optional<SyncChange>& proposedSyncChange() const { return proposedSyncChange_; }
  const std::optional<QString>& supportEmailError() const { return supportEmailError_; }
  // The open alerts, none when not shown.
  QMessageBox* syncAlert() const { return syncAlert_; }
  QMessageBox* supportEmailAlert() const { return supportEmailAlert_; }
  QTabBar& sectionPicker() const { return *picker_; }
  QScrollArea& scrollArea() const { return *scroll_; }
  TidewickHeader& header() const { return *header_; }

  // The support telephone line: its display form and its link.
  static const QString kMakerLine;
  static const QString kMakerLink;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void showStatus();
  void showIndicator();
  void showPicker();
  // Builds the model's section when another one is shown (or `again`, for a
  // new appearance); a section keeps itself up to date after that.
  void showSection(bool again = false);
  QWidget* buildSection(MacSettingsSection section);
  void applyAppearance();

  void proposeSyncChange(const SyncChange& change);
  void endSyncAlert();
  void showSupportEmailError(std::optional<QString> error);

  AppModel& model_;
  platform::Clock& clock_;
  std::function<void()> permissions_;
  TranscriptionSettings& transcription_;
  AutoUpdate& updater_;
  platform::HttpsClient& https_;
  platform::Workspace& workspace_;

  std::optional<SyncChange> proposedSyncChange_;
  std::optional<QString> supportEmailError_;
  TidewickHeader* header_;
  QTabBar* picker_;
  QScrollArea* scroll_;
  QWidget* section_ = nullptr;
  std::optional<MacSettingsSection> shownSection_;
  QMessageBox* syncAlert_ = nullptr;
  QMessageBox* supportEmailAlert_ = nullptr;
  bool refreshing_ = false;
};
