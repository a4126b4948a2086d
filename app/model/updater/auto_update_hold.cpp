// The install's record: the build held back from automatic installs, the
// build handed to the install script until its outcome is known, and the
// hand-over with the app's quit that follows it.
#include <QLoggingCategory>

#include "app/model/updater/auto_update.hpp"
#include "app/model/updater/auto_update_failure.hpp"

Q_DECLARE_LOGGING_CATEGORY(updateLog)

namespace {

using updater_detail::kGenericFailure;
using updater_detail::PlatformFailure;

const QString kRestarting = QStringLiteral("restarting");
const QString kQuitTimeout = QStringLiteral("quit_timeout");
const QString kUnconfirmed = QStringLiteral("replacement_unconfirmed");
// The outcome a check records when the install could not be handed over.
const QString kInstallationFailed = QStringLiteral("installation_failed");

}  // namespace

QString AutoUpdate::replacementOutcome() const {
  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  const auto stored = domain ? domain->value(replacementErrorKey) : std::nullopt;
  if (stored && stored->string() != nullptr) {
    const QString& text = *stored->string();
    if (text == kQuitTimeout || text == QStringLiteral("replace_failed") || text == QStringLiteral("relaunch_failed"))
      return text;
  }
  return kUnconfirmed;
}

bool AutoUpdate::holdBack(const QString& build, const QString& code) {
  failedInstall_ = FailedInstall{build, code};
  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  return domain && domain->setValue(failedInstallKey, platform::PlistValue{platform::PlistValue::Dictionary{
                                                          {QStringLiteral("build"), platform::PlistValue{build}},
                                                          {QStringLiteral("code"), platform::PlistValue{code}}}});
}

void AutoUpdate::releaseHold() {
  failedInstall_.reset();
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) domain->remove(failedInstallKey);
}

std::optional<QString> AutoUpdate::pendingInstall() const {
  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  const auto pending = domain ? domain->value(pendingInstallKey) : std::nullopt;
  if (!pending || pending->string() == nullptr) return std::nullopt;
  return *pending->string();
}

bool AutoUpdate::installScriptAtWork() const {
  return pendingInstall() && installScriptRunning(platform_.fileSystem, installFolder());
}

void AutoUpdate::settlePendingInstall() {
  const std::optional<QString> build = pendingInstall();
  if (!build) return;
  // The script may still take the new build back, or not have left its code.
  if (installScriptRunning(platform_.fileSystem, installFolder())) return;
  if (*build == runningBuild()) {
    if (failedInstall_ && failedInstall_->build == *build) releaseHold();
  } else {
    const QString code = replacementOutcome();
    holdBack(*build, code);
    // The history's hand-over of that build stayed at "restarting" until now.
    if (lastCheck_ && lastCheck_->outcome == kRestarting && lastCheck_->targetBuild == *build) record(code, true);
  }
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) domain->remove(pendingInstallKey);
}

bool AutoUpdate::holdForHandOver(const QString& build, const std::optional<FailedInstall>& previous) {
  const auto domain = preferences_.domain(platform::kPreferencesDomain);
  if (domain && holdBack(build, kUnconfirmed) && domain->setValue(pendingInstallKey, platform::PlistValue{build})) {
    return true;
  }
  undoHandOver(previous);
  return false;
}

void AutoUpdate::undoHandOver(const std::optional<FailedInstall>& previous) {
  if (previous)
    holdBack(previous->build, previous->code);
  else
    releaseHold();
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) domain->remove(pendingInstallKey);
}

void AutoUpdate::handOver(const QString& build, const std::function<void()>& startScript) {
  setStatus(QStringLiteral("Restarting Tidewick…"));
  if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) domain->remove(replacementErrorKey);
  // Held back from here on, until it is seen running after the install: a
  // hold that could not be stored would not stop the next automatic install
  // of a build that fails again.
  const std::optional<FailedInstall> previousHold = failedInstall_;
  if (!holdForHandOver(build, previousHold)) {
    // Nor is it downloaded again by every automatic check of this run; the
    // user's own check tries again.
    failedInstall_ = FailedInstall{build, kInstallationFailed};
    throw PlatformFailure{false, QStringLiteral("The install could not be noted in the preferences.")};
  }
  record(kRestarting);
  try {
    startScript();
  } catch (...) {
    undoHandOver(previousHold);
    throw;
  }
  awaitQuit(build);
}

void AutoUpdate::awaitQuit(const QString& build) {
  // The install stays in flight until the app has quit. An app still here
  // once the script has stopped waiting for it ends the install as the
  // script does.
  quitTimer_ = platform_.clock.singleShot(platform_.quitWait + kQuitMargin, [this, build] {
    quitTimer_.reset();
    // Not quitting at all (a window refused, or the quit was lost): the
    // script would otherwise start the app again whenever it is quit later.
    // Only a script this app can end is given up.
    if (script_ && script_->running() && platform_.withdrawQuit && platform_.withdrawQuit()) {
      giveUpInstall(build);
      return;
    }
    // A quit under way but slow: the script's watch starts the app once it ends.
    record(kQuitTimeout, true);
    holdBack(build, kQuitTimeout);
    setStatus(kGenericFailure);
    setInProgress(false);
  });
}

void AutoUpdate::giveUpInstall(const QString& build) {
  qCWarning(updateLog, "The app did not quit for the install of build %s; the install is given up.", qPrintable(build));
  record(kQuitTimeout, true);
  holdBack(build, kQuitTimeout);
  setStatus(kGenericFailure);
  if (!script_->terminate()) {  // it has just ended
    endGivenUpInstall();
    return;
  }
  // Checks join the install until its script has gone, so none starts beside it.
  connect(script_.get(), &platform::WatchedProcess::ended, this, &AutoUpdate::endGivenUpInstall);
  scriptEndTimer_ = platform_.clock.singleShot(kScriptEndWait, [this] { endGivenUpInstall(); });
}

void AutoUpdate::endGivenUpInstall() {
  scriptEndTimer_.reset();
  const bool ended = script_ && !script_->running();
  if (script_) {
    script_->disconnect(this);
    script_.release()->deleteLater();  // this may run from its own signal
  }
  // Its outcome is known; a script that would not end keeps it pending, and
  // checks wait for that script as for any other.
  if (ended) {
    if (const auto domain = preferences_.domain(platform::kPreferencesDomain)) domain->remove(pendingInstallKey);
  }
  setInProgress(false);
}

void AutoUpdate::deferLaunchCheck() {
  if (launchRetry_) return;
  launchRetry_ = platform_.clock.singleShot(kScriptPoll, [this] {
    launchRetry_.reset();
    check(QStringLiteral("launch"));
  });
}
