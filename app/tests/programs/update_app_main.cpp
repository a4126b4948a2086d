// The updater as the installed app runs it, for the end-to-end update test:
// the real platform (clock, HTTPS, preferences, signature programs of its own
// bundle, install folders of its home) against the feed named by
// TIDEWICK_TEST_UPDATE_FEED, and the app's quit request. Like the app, it
// first claims its single-instance socket, whose lock file then holds its
// pid, which tells the install script it is up (it asks the script for a
// settle time of 2 s). A build started by the install script finds its
// history at "restarting" for its own build: it writes "restarting BUILD" to
// TIDEWICK_TEST_UPDATE_CONFIRM, then, once its own launch check, held back
// until the script is done, has run, a line "checked OUTCOME", and exits, so
// nothing stays running after the test. Any other run checks
// once and exits: 0 once it has quit for the install, 3 (with the status text
// on standard error) when the check ended without an install.
//
// TIDEWICK_TEST_REFUSE_QUIT_MS shows a window that refuses to close, as one
// sending a group reply does: until that many milliseconds after the
// hand-over, or with "forever" until the updater gives the install up. Then
// the program checks by hand once, lets the window go and quits.
// TIDEWICK_TEST_UPDATE_RECORD names the file where it writes what happened:
// "refused closes: N" as it quits, and after a given-up install whether the
// quit was still pending and what the manual check did.
// TIDEWICK_TEST_QUIT_WAIT_S: the install script's wait for the quit, in seconds.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include "app/model/updater/auto_update.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/computer_name.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/https_client.hpp"
#include "app/platform/modal_alert.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/platform/single_instance.hpp"
#include "app/tests/helpers/sending_window.hpp"
#include "app/ui/shell/quit_request.hpp"

namespace {

// Only a manual check shows an alert; this program never makes one.
class NoAlert final : public platform::ModalAlert {
 public:
  std::optional<int> runModal(const platform::AlertRequest&) override { return std::nullopt; }
};

void record(const QString& line) {
  QFile file(qEnvironmentVariable("TIDEWICK_TEST_UPDATE_RECORD"));
  if (file.fileName().isEmpty() || !file.open(QIODevice::Append)) return;
  file.write(line.toUtf8() + '\n');
}

std::chrono::seconds quitWait() {
  bool number = false;
  const int seconds = qEnvironmentVariableIntValue("TIDEWICK_TEST_QUIT_WAIT_S", &number);
  return std::chrono::seconds(number ? seconds : 45);
}

int confirmRestart(const AutoUpdate& updater, const QString& build) {
  QFile confirm(qEnvironmentVariable("TIDEWICK_TEST_UPDATE_CONFIRM"));
  if (!confirm.open(QIODevice::WriteOnly)) return 4;
  confirm.write("restarting " + build.toUtf8());
  confirm.close();
  // Up until its own launch check has run, which waits for the script to
  // have seen the claim and ended.
  const auto checked = [&updater] {
    const auto last = updater.diagnostics().lastCheck;
    return last && last->outcome != QStringLiteral("restarting") && !updater.inProgress();
  };
  QElapsedTimer waited;
  waited.start();
  while (!checked() && waited.elapsed() < 60'000) {
    QCoreApplication::processEvents();
    QThread::msleep(50);
  }
  if (!checked()) return 6;
  if (!confirm.open(QIODevice::Append)) return 4;
  confirm.write("\nchecked " + updater.diagnostics().lastCheck->outcome.toUtf8());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QString bundle = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../.."));
  platform::SingleInstance instance(QDir::homePath());
  if (instance.claim(QUrl()) != platform::SingleInstance::Claim::first) return 5;
  platform::FilePreferences preferences;
  platform::QtClock clock;
  platform::QtHttpsClient https;
  platform::SystemComputerName computerName;
  platform::QtProcessLauncher processes;
  platform::LinuxFileSystem fileSystem;
  NoAlert alert;
  QuitRequest quits(clock);
  bool handedOver = false;
  const QString refuse = qEnvironmentVariable("TIDEWICK_TEST_REFUSE_QUIT_MS");
  std::optional<SendingWindow> sending;
  if (!refuse.isEmpty()) sending.emplace().show();
  AutoUpdate updater(preferences, UpdaterPlatform{.clock = clock,
                                                  .https = https,
                                                  .alert = alert,
                                                  .computerName = computerName,
                                                  .processes = processes,
                                                  .fileSystem = fileSystem,
                                                  .bundle = bundle,
                                                  .installFolders = AutoUpdate::defaultInstallFolders(),
                                                  .terminate =
                                                      [&] {
                                                        handedOver = true;
                                                        if (sending && refuse != QStringLiteral("forever")) {
                                                          QTimer::singleShot(refuse.toInt(), &*sending,
                                                                             [&] { sending->letGo(); });
                                                        }
                                                        quits.request();
                                                      },
                                                  .withdrawQuit = [&quits] { return quits.withdraw(); },
                                                  .quitWait = quitWait(),
                                                  .instanceLock = instance.lockPath(),
                                                  .settleTime = std::chrono::seconds(2)});
  updater.start(qEnvironmentVariable("TIDEWICK_TEST_UPDATE_FEED"));

  const auto last = updater.diagnostics().lastCheck;
  if (last && last->outcome == QStringLiteral("restarting")) {
    return confirmRestart(updater, last->targetBuild.value_or(QString()));
  }
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
    if (sending) record(QStringLiteral("refused closes: ") + QString::number(sending->refused()));
  });
  const auto finish = [&] {
    if (sending) sending->letGo();
    quits.request();
  };
  // What follows an install the updater gave up, once the updater is done
  // with its own steps: one manual check, then the quit.
  const auto afterGivingUp = [&] {
    record(QStringLiteral("quit pending: ") + (quits.pending() ? QStringLiteral("yes") : QStringLiteral("no")));
    updater.check(QStringLiteral("manual"));
    const bool sent = updater.inProgress();
    record(QStringLiteral("manual check: ") + (sent ? QStringLiteral("sent") : QStringLiteral("joined")));
    if (!sent) finish();
  };
  bool checkedByHand = false;
  QObject::connect(&updater, &AutoUpdate::inProgressChanged, [&] {
    if (updater.inProgress()) return;
    if (!handedOver) {
      std::fprintf(stderr, "%s\n", qPrintable(updater.status().value_or(QString())));
      QCoreApplication::exit(3);
      return;
    }
    if (checkedByHand) {
      const auto check = updater.diagnostics().lastCheck;
      record(QStringLiteral("manual check ended: ") + (check ? check->outcome : QString()));
      finish();
      return;
    }
    checkedByHand = true;
    QTimer::singleShot(0, &updater, afterGivingUp);
  });
  return QApplication::exec();
}
