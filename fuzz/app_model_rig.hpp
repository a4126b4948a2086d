// The app model and its updater on the platform fakes, as the app's tests set
// them up: one fresh rig per input, in a home folder that starts empty each
// time, so no input leaves anything behind for the next.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/model/app_model.hpp"
#include "app/platform/fakes/fake_disk_read_probe.hpp"
#include "app/tests/helpers/app_model_fakes.hpp"

namespace fuzz {

// This process's own folder (in memory when /dev/shm exists), removed at exit;
// the temporary directory points into it, so the model's clean-up of old
// support reports looks at nothing of anyone else's. The jobs of -fork=N end
// without running exit handlers, so the folders of ended processes go here.
inline const std::filesystem::path& scratch() {
  // Never destroyed: the exit handler below runs after the statics' destructors.
  static const std::filesystem::path* const folder = [] {
    const std::string prefix = "tidewick-fuzz-app-";
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        std::filesystem::remove_all(entry.path(), error);
      }
    }
    const std::filesystem::path made = base / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(made / "tmp");
    ::setenv("TMPDIR", (made / "tmp").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return new std::filesystem::path(made);
  }();
  return *folder;
}

// One Qt application for the whole run, made in LLVMFuzzerInitialize.
inline void startQt() {
  static int argc = 1;
  static char name[] = "tidewick-fuzz";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  (void)scratch();
  static QCoreApplication app(argc, argv);
}

// Runs what the event loop has queued, including deferred deletions.
inline void drainEvents() {
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The fakes and, on demand, the model over them. Disk access stays unknown,
// so no agent is ever started.
struct AppModelRig : AppModelFakes {
  AppModelRig() : AppModelFakes(bundle()) {
    std::error_code ignored;
    std::filesystem::remove_all(home(), ignored);
    std::filesystem::create_directories(home());
    environment.variables.insert(QStringLiteral("HOME"), QString::fromStdString(home().string()));
    automation.autoStatus = std::optional<int>(0);
    workspace.autoAnswer = true;
  }
  ~AppModelRig() {
    model.reset();
    drainEvents();
  }

  static std::filesystem::path home() { return scratch() / "home"; }
  static QString bundle() { return QString::fromStdString((scratch() / "Tidewick.app").string()); }

  AppModel& start() {
    AppPlatform platform{.clock = clock,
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
                         .diskRead = disk,
                         .messagesApp = messagesApp,
                         .automation = automation,
                         .computerName = computerName,
                         .fileSystem = fileSystem,
                         .home = home(),
                         .bundle = bundle(),
                         .probeMessagesSetup = [] { return MessagesSetupStatus{}; },
                         .readSettingsSender = [] { return std::optional<SenderReadResult>(); },
                         .openMessagesSettings = [](auto) {},
                         .availableSenderAddresses = [](auto) {},
                         .selectSender = [](const QString&, auto) {}};
    model = std::make_unique<AppModel>(std::move(platform), updater);
    return *model;
  }

  platform::FakeDiskReadProbe disk;
  std::unique_ptr<AppModel> model;
};

}  // namespace fuzz
