// The two preferences that reach into the system: opening the app at login,
// and holding off idle sleep while the Mac is paired.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "app/platform/keep_awake.hpp"
#include "app/platform/login_item.hpp"
#include "app/platform/preferences.hpp"

class LoginAndSleep final : public QObject {
  Q_OBJECT

 public:
  static inline const QString kKeepAwakeKey = QStringLiteral("keepAwake");
  static inline const QString kSleepReason = QStringLiteral("Tidewick is connected to CRM Conversations");
  static inline const QString kLoginItemFailed =
      QStringLiteral("Could not change startup. Keep Tidewick in Applications and try again.");

  // `paired`: whether the Mac is paired now.
  LoginAndSleep(platform::LoginItem& loginItem, platform::KeepAwake& keepAwake, platform::Preferences& preferences,
                std::function<bool()> paired, QObject* parent = nullptr);

  bool launchAtLogin() const { return launchAtLogin_; }
  bool keepAwake() const { return keepAwake_; }

  // Takes the login item's state and the stored keep-awake choice (on unless
  // stored as a Boolean false).
  void load();
  // Registers or unregisters the login item, then takes its state again.
  void setLaunchAtLogin(bool enabled);
  void setKeepAwake(bool enabled);
  // Holds off idle sleep exactly while keep-awake is on and the Mac is paired.
  void updateSleepAssertion();
  // Lets the system sleep again, as the app ends.
  void releaseSleepAssertion() { sleepActivity_.reset(); }

 Q_SIGNALS:
  void launchAtLoginChanged();
  void keepAwakeChanged();
  // A login item change's outcome for the error line: its failure text, or empty.
  void errorReported(const QString& text);

 private:
  platform::LoginItem& loginItem_;
  platform::KeepAwake& keepAwakeService_;
  platform::Preferences& preferences_;
  std::function<bool()> paired_;
  bool launchAtLogin_ = false;
  bool keepAwake_ = true;
  std::unique_ptr<platform::KeepAwakeActivity> sleepActivity_;
};
