// Tidewick: the menu-bar app. One instance per user and home; a later start
// hands its link to the running one and ends.
#include <signal.h>
#include <sys/signalfd.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/app_model.hpp"
#include "app/model/messages_setup/messages_settings_sender.hpp"
#include "app/model/messages_setup/messages_setup.hpp"
#include "app/model/shell/app_links.hpp"
#include "app/model/transcription/transcription_settings.hpp"
#include "app/model/updater/auto_update.hpp"
#include "app/platform/accessibility_linux.hpp"
#include "app/platform/automation_linux.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/computer_name.hpp"
#include "app/platform/contacts_linux.hpp"
#include "app/platform/disk_read_probe.hpp"
#include "app/platform/environment.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/https_client.hpp"
#include "app/platform/keep_awake_linux.hpp"
#include "app/platform/keychain_linux.hpp"
#include "app/platform/login_item_linux.hpp"
#include "app/platform/mail_composer_linux.hpp"
#include "app/platform/messages_app_linux.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/platform/single_instance.hpp"
#include "app/platform/ui_elements_linux.hpp"
#include "app/platform/url_scheme_linux.hpp"
#include "app/platform/workspace_linux.hpp"
#include "app/ui/shell/app_delegate.hpp"
#include "app/ui/shell/message_box_alert.hpp"
#include "app/ui/shell/quit_request.hpp"

namespace {

sigset_t quitSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Ctrl-C and a polite kill quit like the Quit item: the agent is stopped
// first. The signals are blocked before any thread starts and read from a
// descriptor, so their handling runs on the main thread. -1 when that fails.
int takeQuitSignals() {
  const sigset_t signals = quitSignalSet();
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The alert of a refused start, which waits for the person. Such a start has
// nothing to finish, so a quit signal meanwhile (or one that came during the
// claim) ends it at once: only the main thread takes them again.
class RefusedStartAlert final : public platform::ModalAlert {
 public:
  std::optional<int> runModal(const platform::AlertRequest& request) override {
    const sigset_t signals = quitSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return alert_.runModal(request);
  }

 private:
  MessageBoxAlert alert_;
};

}  // namespace

int main(int argc, char** argv) {
  // A child that goes away before taking its input is a failed write, not the
  // end of the app; so is a write past the file size limit (ulimit -f).
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  const int quitSignals = takeQuitSignals();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tidewick"));
  QApplication::setOrganizationDomain(QStringLiteral("corviworks.com"));
  // The app lives in the tray: closing its last window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  // Made once the event loop runs; a signal that comes earlier waits in the
  // descriptor.
  std::unique_ptr<QSocketNotifier> quitSignalNotifier;

  const QString home = QDir::homePath();
  platform::SingleInstance instance(home);
  const std::optional<QUrl> url = launchURL(QCoreApplication::arguments());
  RefusedStartAlert refused;
  if (const std::optional<int> status = platform::claimAtStart(instance, url.value_or(QUrl()), refused)) return *status;
  // Later starts may hand over their links while the app is still starting
  // (the keychain read runs an event loop): they wait for the shell.
  std::vector<QUrl> handedOver;
  const QMetaObject::Connection early =
      QObject::connect(&instance, &platform::SingleInstance::startedAgain,
                       [&handedOver](const QUrl& link) { handedOver.push_back(link); });
  platform::registerUrlSchemeHandler(QCoreApplication::applicationFilePath());

  platform::QtClock clock;
  // Every quit goes through here, so one refused by a window goes on once it may.
  QuitRequest quits(clock);
  platform::FilePreferences preferences;
  platform::SecretServiceKeychain keychain;
  platform::InhibitorKeepAwake keepAwake;
  platform::AutostartLoginItem loginItem(QCoreApplication::applicationFilePath());
  platform::XdgWorkspace workspace;
  platform::XdgMailComposer mail;
  platform::QtHttpsClient https;
  platform::SystemEnvironment environment;
  platform::QtProcessLauncher processes;
  platform::OpenAccessibilityTrust accessibility;
  platform::SystemComputerName computerName;
  platform::FileDiskReadProbe diskRead;
  platform::AbsentMessagesApp messagesApp;
  platform::OpenAutomationPermission automation;
  platform::AbsentUiElements ui;
  platform::LinuxFileSystem fileSystem;
  // One probe for the whole run: it keeps the parsed account file while it is unchanged.
  auto setup = std::make_shared<MessagesSetup>(fileSystem, home.toStdString());
  // The bundle holds Contents/MacOS/Tidewick.
  const QString bundle = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../.."));

  // The one automation of the Messages Settings window: the opening for the
  // user, the picker's runs and the passive reads never overlap.
  MessagesSettingsSender::SettingsAutomation settingsAutomation(
      ui, accessibility, clock,
      [&](std::function<void(bool)> activated) { messagesApp.activate(std::move(activated)); });

  MessageBoxAlert alert;
  AutoUpdate updater(preferences, UpdaterPlatform{.clock = clock,
                                                  .https = https,
                                                  .alert = alert,
                                                  .computerName = computerName,
                                                  .processes = processes,
                                                  .fileSystem = fileSystem,
                                                  .bundle = bundle,
                                                  .installFolders = AutoUpdate::defaultInstallFolders(),
                                                  // The install script takes over: quit the normal way,
                                                  // which stops the agent first.
                                                  .terminate = [&quits] { quits.request(); },
                                                  .withdrawQuit = [&quits] { return quits.withdraw(); },
                                                  // A new build is up once it holds this lock.
                                                  .instanceLock = instance.lockPath()});
  // The one-shot agent commands of the transcription settings and the review window.
  ReviewCommandRunner runner(bundle, environment.forChild(), clock, processes);
  TranscriptionSettings transcription(runner, alert);
  platform::NoContacts contacts;
  AppModel model(AppPlatform{.clock = clock,
                             .preferences = preferences,
                             .keychain = keychain,
                             .keepAwake = keepAwake,
                             .loginItem = loginItem,
                             .workspace = workspace,
                             .mail = mail,
                             .https = https,
                             .environment = environment,
                             .processes = processes,
                             .accessibility = accessibility,
                             .diskRead = diskRead,
                             .messagesApp = messagesApp,
                             .automation = automation,
                             .computerName = computerName,
                             .fileSystem = fileSystem,
                             .home = home.toStdString(),
                             .bundle = bundle,
                             .probeMessagesSetup = [setup] { return setup->probe(); },
                             .readSettingsSender = [&] { return settingsAutomation.read(); },
                             .openMessagesSettings =
                                 [&](std::function<void(std::optional<MessagesSettingsSender::Failure>)> done) {
                                   settingsAutomation.openSettings(std::move(done));
                                 },
                             .availableSenderAddresses =
                                 [&](std::function<void(MessagesSettingsSender::OptionsResult)> done) {
                                   settingsAutomation.availableAddresses(std::move(done));
                                 },
                             .selectSender =
                                 [&](const QString& address, std::function<void(SenderReadResult)> done) {
                                   settingsAutomation.select(address, std::move(done));
                                 },
                             .quit = [&quits] { quits.request(); }},
                 updater);
  AppDelegate delegate(model, clock, updater, transcription, runner, contacts, https, workspace,
                       QSystemTrayIcon::isSystemTrayAvailable());
  QObject::disconnect(early);
  QObject::connect(&instance, &platform::SingleInstance::startedAgain, &delegate,
                   &AppDelegate::applicationStartedAgain);
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &delegate, [&delegate](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) delegate.applicationDidBecomeActive();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
  QTimer::singleShot(0, &delegate, [&] {
    quitSignalNotifier = quitOnSignals(quitSignals, quits);
    delegate.applicationDidFinishLaunching(QCoreApplication::arguments());
    for (const QUrl& link : std::exchange(handedOver, {})) delegate.applicationStartedAgain(link);
    // After the launch URL is routed.
    QTimer::singleShot(0, &updater, [&] { updater.start(model.cloudBase()); });
  });
  const int status = QApplication::exec();
  // Quitting asked the agent to stop; it may be finishing a send. Wait for it
  // (its kill timer still runs here, so the wait ends within its 30 s).
  QEventLoop ending;
  bool ended = false;
  model.afterAgentEnds([&] {
    ended = true;
    ending.quit();
  });
  if (!ended) ending.exec();
  return status;
}
