// The self-updater: its state that outlives a run (whether it installs on its
// own, the history of its checks kept in the app's preferences and sent with
// the diagnostics report), the feed check with its daily schedule, and the
// install half that downloads, verifies and hands the swap to a script.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "app/model/common/diagnostic_records.hpp"
#include "app/model/common/raw_values.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/computer_name.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/https_client.hpp"
#include "app/platform/modal_alert.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/platform/update_archive.hpp"
#include "app/platform/watched_process.hpp"

// What the updater needs of the desktop; tests hand in fakes.
struct UpdaterPlatform {
  platform::Clock& clock;
  platform::HttpsClient& https;
  platform::ModalAlert& alert;
  platform::ComputerName& computerName;
  // The signature programs and the install script.
  platform::ProcessLauncher& processes;
  platform::FileSystem& fileSystem;
  QString bundle;              // the running app's bundle (the folder holding Contents/)
  QStringList installFolders;  // where the app may be replaced in place, in order
  // The calendar of the daily check; none: the system's zone at each scheduling.
  std::optional<QTimeZone> zone = std::nullopt;
  // Asks the app to quit the normal way, after the caller has returned.
  std::function<void()> terminate;
  // Withdraws the quit that `terminate` asked for, unless the app has begun
  // quitting: true when the app stays (none: a quit is never withdrawn).
  std::function<bool()> withdrawQuit = {};
  // Unpacks a downloaded archive into a folder; runs off the main thread.
  std::function<bool(const QString& archive, const QString& folder, const platform::UnpackLimits& limits)> unpack =
      platform::unpackZip;
  platform::UnpackLimits unpackLimits = {};
  // How long the install script waits for the app to quit: the app waits up
  // to 30 s for its agent to stop, plus a margin.
  std::chrono::seconds quitWait{45};
  // The lock file a started app holds as the single instance of its home
  // (singleInstanceLock()), how long the script waits for a new build to
  // claim it, and how long that build must then stay up, holding it, before
  // the old one is let go.
  QString instanceLock = {};
  std::chrono::seconds relaunchWait{15};
  std::chrono::seconds settleTime{20};
  // The process the install script waits for before it swaps the bundles:
  // this app.
  qint64 appPid = QCoreApplication::applicationPid();
};

class AutoUpdate final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool inProgress READ inProgress NOTIFY inProgressChanged)
  Q_PROPERTY(std::optional<QString> status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool installsAutomatically READ installsAutomatically WRITE setInstallsAutomatically NOTIFY
                 installsAutomaticallyChanged)

 public:
  enum class UpdateError {
    invalidFeed,
    feedHttp,
    downloadHttp,
    checksum,
    archive,
    signature,
    translocated,
    unsupportedLocation,
    notWritable,
    pairing,
  };

  static inline const QString historyKey = QStringLiteral("tidewickUpdaterHistory");
  static inline const QString replacementErrorKey = QStringLiteral("tidewickReplacementError");
  static inline const QString installsAutomaticallyKey = QStringLiteral("installsTidewickUpdatesAutomatically");
  // The build held back from automatic installs and why: a dictionary of
  // "build" and "code" texts. Written before every hand-over to the install
  // script, and lifted only once that build is seen running after it.
  static inline const QString failedInstallKey = QStringLiteral("tidewickFailedUpdate");
  // The build handed to the install script, until that script has ended and
  // the outcome is known apart from the history, which later checks replace.
  static inline const QString pendingInstallKey = QStringLiteral("tidewickPendingUpdate");
  static inline const QString expectedBundleIdentifier = QStringLiteral("com.corviworks.tidewick");
  static const QString expectedTeamIdentifier;
  // The most a stored history may hold.
  static constexpr std::size_t kHistoryLimit = 1 << 20;
  // The download's own limits: a slow link is waited for as long as it
  // moves at least this rate, but not for ever; and a size.
  static constexpr platform::HttpRate kDownloadMinRate{1024, std::chrono::seconds(60)};
  static constexpr std::chrono::hours kDownloadTimeLimit{2};
  static constexpr qint64 kDownloadSizeLimit = qint64{1} << 30;
  // After the hand-over, how much longer than the script the app waits for
  // its own quit before it takes the install as failed.
  static constexpr std::chrono::seconds kQuitMargin{5};
  // How often a launch check that met a running install script looks again,
  // and how long an install given up waits for its script to end.
  static constexpr std::chrono::seconds kScriptPoll{2};
  static constexpr std::chrono::seconds kScriptEndWait{10};

  // Reads the automatic-install preference; no history, nothing started.
  AutoUpdate(platform::Preferences& preferences, UpdaterPlatform platform, QObject* parent = nullptr);
  ~AutoUpdate() override;

  // /opt, ~/Applications and the XDG download folder.
  static QStringList defaultInstallFolders();

  bool inProgress() const { return inProgress_; }
  // start() has run: the feed address and the stored history are in place.
  bool started() const { return started_; }
  const std::optional<QString>& status() const { return status_; }
  bool installsAutomatically() const { return installsAutomatically_; }
  void setInstallsAutomatically(bool enabled);

  // Whether a pairing is under way; the app model answers (none: never).
  void setPairingProbe(std::function<bool()> isPairing) { isPairing_ = std::move(isPairing); }

  // Keeps the service base, restores the stored history, queues the launch
  // check and arms the daily one.
  void start(const QString& cloudBase);
  // One feed check for `reason` ("launch", "menu", "manual", "daily"); the
  // outcome goes to the history and the status text, never to the caller.
  void check(const QString& reason);
  // Forgets the history, here and in the preferences; the status stays.
  void clearDiagnostics();
  UpdaterDiagnostics diagnostics() const;

  const QString& cloudBase() const { return cloudBase_; }

  // The history as stored: a property list (binary or XML) of the record.
  // Throws tidewick::Error when it is no such record.
  static UpdaterDiagnostics decodeHistory(const QByteArray& bytes);

  static bool isNewer(const QString& remoteVersion, const QString& remoteBuild, const QString& localVersion,
                      const QString& localBuild);
  // The next daily check after `nowMs`: the same time between 03:00 and 04:29
  // in `zone` every day, chosen by the computer's name.
  static std::int64_t nextOffPeak(std::int64_t nowMs, const QTimeZone& zone, const QString& computerName);

  // Install half. The installed bundle, links resolved; throws UpdateError
  // translocated, unsupportedLocation or notWritable.
  static QString installedApp(platform::FileSystem& fileSystem, const QString& bundle,
                              const QStringList& installFolders);
  static bool isInInstallFolder(platform::FileSystem& fileSystem, const QString& bundle,
                                const QStringList& directories);
  // Writes the install script and its preferences writer into `work`.
  static void prepareReplacement(platform::FileSystem& fileSystem, const QString& work, const QString& helpers);
  // Removes the update work folders in `folder` (the one holding the
  // installed app) but the newest, kept for diagnosis, and any that an
  // install script still holds.
  static void removeStaleWorkFolders(platform::FileSystem& fileSystem, const QString& folder);
  // Whether an install script still runs in a work folder in `folder`: it
  // holds a lock on that folder for its whole life.
  static bool installScriptRunning(platform::FileSystem& fileSystem, const QString& folder);
  static constexpr std::string_view kScriptName = "replace.sh";
  static constexpr std::string_view kDefaultsName = "tidewick-defaults";

 Q_SIGNALS:
  void inProgressChanged();
  void statusChanged();
  void installsAutomaticallyChanged();

 private:
  class Install;
  // A build handed to the install script that was not seen running after
  // it, with the outcome code of that install.
  struct FailedInstall {
    QString build;
    QString code;
  };

  void restore(const UpdaterDiagnostics& history);
  void record(const QString& outcome, bool blocked = false);
  // CFBundleVersion of the running bundle, when it can be read.
  std::optional<QString> runningBuild() const;
  void setStatus(const QString& text);
  void setInProgress(bool running);
  void onFeedReply(const QString& reason, const platform::HttpResult& result);
  void finishWithError(std::exception_ptr error);
  void showCurrentVersion(const QString& version, const QString& build, const std::optional<QString>& releasedAt,
                          bool matchesInstalled);
  void scheduleOffPeak();
  void downloadAndApply(const QString& url, const QString& sha256, const QString& version, const QString& build,
                        const QString& installed);
  void applyDownload(const QString& sha256, const QString& version, const QString& build, const QString& installed);
  void applyUnpacked(const QString& version, const QString& build, const QString& installed, const QString& folder);
  bool verifyAuthenticity(const QString& app) const;
  void launchReplacement(const QString& app, const QString& src, const QString& work);
  void tidyWorkFolders();
  // The folder holding the installed bundle, where the work folders are.
  QString installFolder() const;

  // The install's record (auto_update_hold.cpp): the build held back, the
  // build handed to the script until its outcome is known, and the hand-over.
  bool holdBack(const QString& build, const QString& code);
  void releaseHold();
  // The code the install script left for the last hand-over; without one it
  // is not known how that install ended.
  QString replacementOutcome() const;
  // The build noted as handed to an install script, if any.
  std::optional<QString> pendingInstall() const;
  // An install script of this app still runs: only looked for while a build
  // is pending, since no script runs without one.
  bool installScriptAtWork() const;
  // Once no install script runs any more: lifts the hold of the build handed
  // to it when that build is the one running, else keeps it with the code
  // the script left and records that code in the history.
  void settlePendingInstall();
  // Holds back the build before the hand-over and notes it as pending;
  // false, with the `previous` hold back in place, when either cannot be stored.
  bool holdForHandOver(const QString& build, const std::optional<FailedInstall>& previous);
  void undoHandOver(const std::optional<FailedInstall>& previous);
  // Holds the build back, runs `startScript` (which throws when the script
  // did not start) and waits for the app's quit.
  void handOver(const QString& build, const std::function<void()>& startScript);
  // From the hand-over to the app's quit.
  void awaitQuit(const QString& build);
  // The app stayed, not quitting: the install ends here, its script too.
  void giveUpInstall(const QString& build);
  void endGivenUpInstall();
  // A launch check that met a running script runs once it has ended.
  void deferLaunchCheck();
  bool pairing() const { return isPairing_ && isPairing_(); }

  platform::Preferences& preferences_;
  UpdaterPlatform platform_;
  std::function<bool()> isPairing_;
  bool started_ = false;
  bool inProgress_ = false;
  std::optional<QString> status_;
  bool installsAutomatically_ = true;
  QString cloudBase_;
  std::unique_ptr<platform::Timer> offPeakTimer_;
  std::unique_ptr<platform::Timer> quitTimer_;  // from the hand-over to the app's quit
  std::unique_ptr<platform::Timer> launchRetry_;
  std::unique_ptr<platform::Timer> scriptEndTimer_;
  std::unique_ptr<platform::WatchedProcess> script_;  // the install script this run started
  std::optional<UpdaterCheck> lastCheck_;
  std::optional<UpdaterCheck> lastBlock_;
  std::optional<std::int64_t> lastFeedRequestAt_;
  std::optional<bool> historyUnavailable_;
  // Apart from the history, so that no later outcome replaces it.
  std::optional<FailedInstall> failedInstall_;
  std::shared_ptr<Install> install_;  // the attempt under way, if any
  std::thread unpacker_;              // joined before the next one and at the end

  friend class AutoUpdateTestAccess;
};

template <>
struct RawValues<AutoUpdate::UpdateError> {
  static constexpr std::array<std::string_view, 10> texts{
      "invalid_feed",     "feed_http",    "download_http",        "checksum_failed", "archive_failed",
      "signature_failed", "translocated", "unsupported_location", "not_writable",    "pairing"};
};
