// The updater as the installed app runs it, for the end-to-end update test:
// the real platform (clock, HTTPS, preferences, signature programs of its own
// bundle, install folders of its home) against the feed named by
// TIDEWICK_TEST_UPDATE_FEED. Like the app, it first claims its single-instance
// socket, whose lock file then holds its pid, which tells the
// install script it is up (it asks the script for a settle time of 2 s). A
// build started by the install script finds its history at "restarting" for
// its own build: it writes "restarting BUILD" to TIDEWICK_TEST_UPDATE_CONFIRM
// and exits once the script is done with the work folder, so nothing stays
// running after the test. Any other run checks once and exits: 0 once the script has taken
// over, 3 (with the status text on standard error) when the check ended
// without an install.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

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

namespace {

// Only a manual check shows an alert; this program never makes one.
class NoAlert final : public platform::ModalAlert {
 public:
  std::optional<int> runModal(const platform::AlertRequest&) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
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
  bool handedOver = false;
  AutoUpdate updater(preferences, UpdaterPlatform{.clock = clock,
                                                  .https = https,
                                                  .alert = alert,
                                                  .computerName = computerName,
                                                  .processes = processes,
                                                  .fileSystem = fileSystem,
                                                  .bundle = bundle,
                                                  .installFolders = AutoUpdate::defaultInstallFolders(),
                                                  .terminate =
                                                      [&handedOver] {
                                                        handedOver = true;
                                                        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit,
                                                                                  Qt::QueuedConnection);
                                                      },
                                                  .instanceLock = instance.lockPath(),
                                                  .settleTime = std::chrono::seconds(2)});
  updater.start(qEnvironmentVariable("TIDEWICK_TEST_UPDATE_FEED"));

  const auto last = updater.diagnostics().lastCheck;
  if (last && last->outcome == QStringLiteral("restarting")) {
    QFile confirm(qEnvironmentVariable("TIDEWICK_TEST_UPDATE_CONFIRM"));
    if (!confirm.open(QIODevice::WriteOnly)) return 4;
    confirm.write("restarting " + last->targetBuild.value_or(QString()).toUtf8());
    confirm.close();
    // Up until the script has seen the claim and removed its work folder.
    const QDir applications(QFileInfo(bundle).path());
    QElapsedTimer waited;
    waited.start();
    while (!applications.entryList({QStringLiteral(".tidewick-update-*")}, QDir::Dirs | QDir::Hidden).isEmpty() &&
           waited.elapsed() < 60'000) {
      QThread::msleep(100);
    }
    return 0;
  }
  QObject::connect(&updater, &AutoUpdate::inProgressChanged, [&] {
    if (!updater.inProgress() && !handedOver) {
      std::fprintf(stderr, "%s\n", qPrintable(updater.status().value_or(QString())));
      QCoreApplication::exit(3);
    }
  });
  return app.exec();
}
