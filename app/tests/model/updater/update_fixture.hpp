// The updater on fakes (clock, feed client, alert, computer name) with a
// bundle of its own, and the synthetic update bundles and archives the
// install tests serve.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/model/updater/auto_update.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_computer_name.hpp"
#include "app/platform/fakes/fake_https_client.hpp"
#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/platform/fakes/fake_preferences.hpp"
#include "app/platform/process_launcher.hpp"
#include "testing/process.hpp"
#include "testing/signing.hpp"
#include "testing/zip_writer.hpp"

namespace update_test {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string infoPlist(const std::string& identifier, const std::string& version, const std::string& build) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Tidewick</string>
<key>CFBundleIdentifier</key><string>)" +
         identifier + R"(</string>
<key>CFBundleShortVersionString</key><string>)" +
         version + R"(</string>
<key>CFBundleVersion</key><string>)" +
         build + R"(</string>
</dict></plist>
)";
}

// A small app bundle: its Info.plist and an executable that does nothing.
inline void makeBundle(const fs::path& app, const std::string& version, const std::string& build,
                       const std::string& identifier = "com.corviworks.tidewick") {
  writeFile(app / "Contents" / "Info.plist", infoPlist(identifier, version, build));
  writeFile(app / "Contents" / "MacOS" / "Tidewick", "#!/bin/sh\nexit 0\n", fs::perms(0755));
}

// Every file and link below `folder`, as ZIP entries named from `prefix`.
inline std::vector<testkit::ZipEntry> zipEntries(const fs::path& folder, const std::string& prefix) {
  std::vector<testkit::ZipEntry> entries;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = prefix + fs::relative(item.path(), folder).generic_string();
    if (item.is_symlink()) {
      entries.emplace_back(name, fs::read_symlink(item.path()).string(), 0, 0120777);
    } else if (item.is_regular_file()) {
      const auto mode = static_cast<std::uint32_t>(fs::status(item.path()).permissions() & fs::perms::mask);
      entries.emplace_back(name, readFile(item.path()), 8, 0100000 | mode);
    }
  }
  return entries;
}

// A pid that has certainly ended: a child already reaped.
inline pid_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The app's Helpers: the signature programs and the preferences writer of this build.
inline void addHelpers(const fs::path& contents) {
  testkit::add_signing_helpers(contents);
  fs::copy_file(fs::path(TIDEWICK_TEST_BUNDLE) / "Contents" / "Helpers" / "tidewick-defaults",
                contents / "Helpers" / "tidewick-defaults", fs::copy_options::overwrite_existing);
}

// What an updater under test runs on: fakes, but the signature programs and
// the install script run for real.
struct UpdaterDesktop {
  UpdaterPlatform desktopPlatform(QString bundle, QStringList installFolders) {
    return {.clock = clock,
            .https = https,
            .alert = alert,
            .computerName = computerName,
            .processes = launcher ? *launcher : static_cast<platform::ProcessLauncher&>(processes),
            .fileSystem = fileSystem,
            .bundle = std::move(bundle),
            .installFolders = std::move(installFolders),
            .zone = QTimeZone::utc(),
            .terminate = [this] { ++terminations; }};
  }

  platform::FakePreferences preferences;
  platform::FakeClock clock;
  platform::FakeHttpsClient https;
  platform::FakeModalAlert alert;
  platform::FakeComputerName computerName;
  platform::QtProcessLauncher processes;
  platform::ProcessLauncher* launcher = nullptr;  // none: `processes`
  platform::LinuxFileSystem fileSystem;
  int terminations = 0;
};

class UpdaterFixture : public ::testing::Test, protected UpdaterDesktop {
 protected:
  static constexpr const char* kVersion = "1.4.0";
  static constexpr const char* kBuild = "100";

  UpdaterFixture() {
    fs::create_directories(applications());
    makeBundle(installed(), kVersion, kBuild);
  }

  fs::path root() const { return root_.path(); }
  fs::path applications() const { return root() / "Applications"; }
  virtual fs::path installed() const { return applications() / "Tidewick.app"; }

  UpdaterPlatform updaterPlatform() {
    UpdaterPlatform platform = desktopPlatform(QString::fromStdString(installed().string()),
                                               {QString::fromStdString(applications().string())});
    platform.unpack = unpack;
    platform.unpackLimits = unpackLimits;
    platform.quitWait = quitWait;
    platform.relaunchWait = relaunchWait;
    platform.settleTime = settleTime;
    platform.instanceLock = instanceLock;
    platform.withdrawQuit = withdrawQuit;
    if (appPid) platform.appPid = *appPid;
    return platform;
  }
  // Lets the attempt under way end, or reach the hand-over: the unpacking
  // runs on a thread of its own.
  void settle() {
    const int quits = terminations;
    QElapsedTimer waited;
    waited.start();
    while (updater().inProgress() && terminations == quits && waited.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }
  AutoUpdate& updater() {
    if (!updater_) updater_ = std::make_unique<AutoUpdate>(preferencesInUse(), updaterPlatform());
    return *updater_;
  }
  platform::Preferences& preferencesInUse() {
    return store ? *store : static_cast<platform::Preferences&>(preferences);
  }
  // The next updater() is a new one, made with the platform as it is then.
  void dropUpdater() { updater_.reset(); }
  std::map<QString, platform::PlistValue>& values() { return preferences.domains[platform::kPreferencesDomain]; }

  // The history as it was last saved.
  UpdaterDiagnostics saved() {
    const auto domain = preferencesInUse().domain(platform::kPreferencesDomain);
    const auto stored = domain ? domain->value(AutoUpdate::historyKey) : std::nullopt;
    if (!stored || stored->data() == nullptr) return {};
    return AutoUpdate::decodeHistory(*stored->data());
  }
  std::optional<QString> savedOutcome() {
    const auto history = saved();
    return history.lastCheck ? std::optional(history.lastCheck->outcome) : std::nullopt;
  }

  // A feed reply offering `build` of `version` at `url` with `sha256`.
  static QByteArray feed(const std::string& version, const std::string& build, const std::string& sha256,
                         const std::string& url = "https://downloads.example/Tidewick.zip") {
    return QByteArray::fromStdString(R"({"ok":true,"version":")" + version + R"(","build":")" + build + R"(","url":")" +
                                     url + R"(","sha256":")" + sha256 + R"("})");
  }

  // Set before the updater is first used.
  std::function<bool(const QString&, const QString&, const platform::UnpackLimits&)> unpack = platform::unpackZip;
  platform::UnpackLimits unpackLimits;
  std::chrono::seconds quitWait{45};
  std::chrono::seconds relaunchWait{15};
  std::chrono::seconds settleTime{20};
  QString instanceLock;
  std::function<bool()> withdrawQuit;      // none: a quit is never withdrawn
  std::optional<qint64> appPid;            // none: this process
  platform::Preferences* store = nullptr;  // none: the fake preferences

 private:
  testkit::TempDir root_;
  std::unique_ptr<AutoUpdate> updater_;
};

}  // namespace update_test
