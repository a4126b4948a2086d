/*
 * Keeps the launch-at-login and keep-awake choices and reflects them in the login item, the
 * preferences domain and a sleep activity. It emits a signal when either choice changes. load
 * takes the stored state. paired_ is consulted only in updateSleepAssertion, so a change in
 * pairing reaches the sleep activity only through a call to it.
 */
#include "app/model/settings/login_and_sleep.hpp"

#include <utility>

LoginAndSleep::LoginAndSleep(platform::LoginItem& loginItem, platform::KeepAwake& keepAwake,
                             platform::Preferences& preferences, std::function<bool()> paired, QObject* parent)
    : QObject(parent),
      loginItem_(loginItem),
      keepAwakeService_(keepAwake),
      preferences_(preferences),
      paired_(std::move(paired)) {}

void LoginAndSleep::load() {
  launchAtLogin_ = loginItem_.enabled();
  if (const auto prefs = preferences_.domain(platform::kPreferencesDomain)) {
    const auto keepAwake = prefs->value(kKeepAwakeKey);
    // With no preferences domain, keepAwake_ keeps its previous value, which is true at the start.
    keepAwake_ = !(keepAwake && keepAwake->boolean() && !*keepAwake->boolean());
  }
}

void LoginAndSleep::setLaunchAtLogin(bool enabled) {
  if (enabled) {
    Q_EMIT errorReported(loginItem_.registerItem() ? QString() : kLoginItemFailed);
  } else if (loginItem_.enabled()) {
    Q_EMIT errorReported(loginItem_.unregisterItem() ? QString() : kLoginItemFailed);
  } else {
    Q_EMIT errorReported(QString());
  }
  // The state is read back rather than taken from the request, so after a failed change
  // launchAtLogin_ still matches what the system reports.
  if (const bool now = loginItem_.enabled(); now != launchAtLogin_) {
    launchAtLogin_ = now;
    Q_EMIT launchAtLoginChanged();
  }
}

void LoginAndSleep::setKeepAwake(bool enabled) {
  if (enabled != keepAwake_) {
    keepAwake_ = enabled;
    Q_EMIT keepAwakeChanged();
  }
  // The choice is stored even when it did not change.
  if (const auto prefs = preferences_.domain(platform::kPreferencesDomain)) {
    prefs->setValue(kKeepAwakeKey, platform::PlistValue{enabled});
  }
  updateSleepAssertion();
}

void LoginAndSleep::updateSleepAssertion() {
  const bool wanted = keepAwake_ && paired_();
  // An activity begins only when none is held, so activities never stack. Resetting the pointer
  // ends the current one.
  if (wanted && !sleepActivity_) {
    sleepActivity_ = keepAwakeService_.begin(kSleepReason);
  } else if (!wanted && sleepActivity_) {
    sleepActivity_.reset();
  }
}
