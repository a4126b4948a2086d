// The app's shell: the status item with its icon, the panel that drops from
// it, and the four windows (review, sender, settings, permissions), with the
// bookkeeping that decides whether the app is in front.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/app_model.hpp"
#include "app/model/review/conversation_review_model.hpp"
#include "app/model/shell/status_icon_look.hpp"
#include "app/model/transcription/transcription_settings.hpp"
#include "app/model/updater/auto_update.hpp"

class QSystemTrayIcon;

class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  // `trayHost`: whether the desktop has a tray to hold the status item. Without
  // one the panel is an ordinary small window, shown at launch and on every
  // reveal.
  // `runner` and `contacts` serve the review model, made on first use;
  // `clock`, `https` and `workspace` the settings window's sender row,
  // images and links.
  AppDelegate(AppModel& model, platform::Clock& clock, AutoUpdate& updater, TranscriptionSettings& transcription,
              ReviewCommandRunner& runner, platform::Contacts& contacts, platform::HttpsClient& https,
              platform::Workspace& workspace, bool trayHost, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Launch: status item, hooks, the permission check, the launch URL.
  void applicationDidFinishLaunching(const QStringList& arguments);
  void applicationDidBecomeActive();
  void applicationWillTerminate();
  // A later start of the app handed over its link (empty: just its start).
  void applicationStartedAgain(const QUrl& url);

  void handleIncomingURL(const QUrl& url);

  void installStatusItem();
  void updateStatusIcon();
  void toggleMenuBarPanel();
  void showMenuBarPanel(int attempt = 0);
  void showConversationReview();
  void showSenderPicker();
  void showSettings(MacSettingsSection section);
  void showPermissions();

  // Whether a window of the app is shown, which puts the app in front (on
  // macOS: the Dock icon and the app menu).
  bool inFront() const { return inFront_; }
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QWidget* popover() const { return popover_; }
  QWidget* reviewWindow() const { return reviewWindow_; }
  QWidget* senderWindow() const { return senderWindow_; }
  QWidget* settingsWindow() const { return settingsWindow_; }
  QWidget* permissionsWindow() const { return permissionsWindow_; }
  const std::optional<StatusIconLook>& shownLook() const { return shownLook_; }
  ConversationReviewModel* reviewModel() const { return reviewModel_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* showWindow(QWidget* window, const QString& title, const std::function<QWidget*()>& content);
  QWidget* makeWindow(const QString& title, QWidget* content);
  void front(QWidget* window);
  // Brings the app forward: its open windows, or the panel without a tray.
  void activate();
  void closePopover();
  void windowWillClose(QWidget* window);
  QPoint popoverPosition() const;

  AppModel& model_;
  platform::Clock& clock_;
  AutoUpdate& updater_;
  TranscriptionSettings& transcription_;
  ReviewCommandRunner& runner_;
  platform::Contacts& contacts_;
  platform::HttpsClient& https_;
  platform::Workspace& workspace_;
  std::unique_ptr<ConversationReviewModel> reviewModel_;
  bool trayHost_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  QPointer<QWidget> popover_;
  // The icon follows these change signals of the model until termination.
  std::vector<QMetaObject::Connection> iconWatch_;
  QPointer<QWidget> reviewWindow_;
  QPointer<QWidget> senderWindow_;
  QPointer<QWidget> settingsWindow_;
  QPointer<QWidget> permissionsWindow_;
  std::optional<StatusIconLook> shownLook_;
  bool inFront_ = false;
  // When the panel last closed: a click on the status item that closed it
  // from outside must not open it again at once.
  QElapsedTimer popoverClosed_;  // since the panel last closed
};
