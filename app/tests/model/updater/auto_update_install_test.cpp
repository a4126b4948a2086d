// The install half of the updater: where it may replace the app, every refusal
// of a downloaded update, and the install script's failures.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "app/model/updater/auto_update_failure.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/preferences.hpp"
#include "app/platform/single_instance.hpp"
#include "app/platform/update_archive.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/model/updater/update_fixture.hpp"
#include "common/crypto.hpp"

namespace {

// The install half works on real folders of a temporary root.
platform::LinuxFileSystem linuxFiles;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_test::makeBundle;
using update_test::readFile;
using update_test::UpdaterFixture;
using update_test::writeFile;
using Error = AutoUpdate::UpdateError;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

std::optional<Error> locationError(const fs::path& bundle, const QStringList& folders) {
  try {
    AutoUpdate::installedApp(linuxFiles, q(bundle), folders);
    return std::nullopt;
  } catch (const updater_detail::UpdateFailure& failure) {
    return failure.error;
  }
}

TEST(AutoUpdateLocation, InstallFoldersTable) {
  testkit::TempDir root;
  const fs::path apps = root.path() / "Applications";
  const fs::path downloads = root.path() / "Downloads";
  for (const fs::path& app : {apps / "Tidewick.app", apps / "Tools" / "Tidewick.app", downloads / "Tidewick.APP",
                              root.path() / "Desktop" / "Tidewick.app", apps / "Tidewick",
                              root.path() / "AppTranslocation" / "X" / "Tidewick.app"}) {
    makeBundle(app, "1.0", "1");
  }
  fs::create_directory_symlink(apps, root.path() / "Apps");
  const QStringList folders = {q(root.path() / "missing"), q(apps), q(downloads)};
  struct Case {
    fs::path bundle;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {apps / "Tidewick.app", std::nullopt},
      {apps / "Tools" / "Tidewick.app", std::nullopt},
      {downloads / "Tidewick.APP", std::nullopt},
      {root.path() / "Apps" / "Tidewick.app", std::nullopt},  // another path to the same folder
      {root.path() / "Desktop" / "Tidewick.app", Error::unsupportedLocation},
      {apps / "Tidewick", Error::unsupportedLocation},  // not an .app bundle
      {root.path() / "AppTranslocation" / "X" / "Tidewick.app", Error::translocated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locationError(c.bundle, folders), c.error) << c.bundle;
  }
  // Reached through a link, the installed path is the link's target, judged where it lies.
  fs::create_directory_symlink(apps / "Tidewick.app", root.path() / "Desktop" / "Linked.app");
  EXPECT_EQ(AutoUpdate::installedApp(linuxFiles, q(root.path() / "Desktop" / "Linked.app"), folders),
            q(apps / "Tidewick.app"));
  EXPECT_EQ(AutoUpdate::installedApp(linuxFiles, q(root.path() / "Apps" / "Tidewick.app"), folders),
            q(apps / "Tidewick.app"));
}

// The install script moves the bundle to its work folder, which takes write
// permission on the bundle folder itself as well as on its parent.
TEST(AutoUpdateLocation, ABundleTheUserCannotMoveIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& apps, const fs::path& app)> make;
    bool asRootOnly;  // only root can give a file to another user
  };
  const Case cases[] = {
      {"the folder holding it is read-only",
       [](const fs::path& apps, const fs::path&) { fs::permissions(apps, fs::perms(0555)); }, false},
      {"the bundle is read-only", [](const fs::path&, const fs::path& app) { fs::permissions(app, fs::perms(0555)); },
       false},
      {"the bundle is another user's",
       [](const fs::path&, const fs::path& app) { ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0); }, true},
      // Writable for everyone, yet the sticky bit keeps another user's entry where it is.
      {"the bundle is another user's in a sticky folder of another user",
       [](const fs::path& apps, const fs::path& app) {
         ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(apps.c_str(), 65534, 65534), 0);
         fs::permissions(app, fs::perms(0777));
         fs::permissions(apps, fs::perms(01777));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRootOnly && ::getuid() != 0) continue;
    testkit::TempDir root;
    const fs::path apps = root.path() / "Applications";
    makeBundle(apps / "Tidewick.app", "1.0", "1");
    EXPECT_EQ(
        testkit::run_without_file_override([&] { return locationError(apps / "Tidewick.app", {q(apps)}) ? 1 : 0; }), 0);
    c.make(apps, apps / "Tidewick.app");
    const int status = testkit::run_without_file_override(
        [&] { return locationError(apps / "Tidewick.app", {q(apps)}) == Error::notWritable ? 0 : 1; });
    fs::permissions(apps, fs::perms(0755));
    fs::permissions(apps / "Tidewick.app", fs::perms(0755));
    EXPECT_EQ(status, 0);
  }
}

// An update served by the fake feed client: the feed, then the archive.
class AutoUpdateInstall : public UpdaterFixture {
 protected:
  AutoUpdateInstall() {
    update_test::addHelpers(installed() / "Contents");
    startUpdater();
    installedInfo_ = readFile(installed() / "Contents" / "Info.plist");
  }
  // Starts the updater as the app does; its launch check finds nothing newer.
  void startUpdater() {
    updater().start(QStringLiteral("https://cloud.example"));
    QCoreApplication::processEvents();
    https.answer(https.reply(200, feed(kVersion, kBuild, std::string(64, '0'))));
  }
  // Again with the platform's unpacking as the test has set it.
  void restartUpdater() {
    dropUpdater();
    startUpdater();
  }

  fs::path staging() const { return root() / "staging"; }
  // A signed bundle for build 101 in the staging folder.
  fs::path newBundle(const std::string& build = "101", const std::string& identifier = "com.corviworks.tidewick",
                     testkit::Signer signer = testkit::Signer::maker) {
    const fs::path app = staging() / "Tidewick.app";
    makeBundle(app, "1.5.0", build, identifier);
    testkit::sign(app, signer);
    return app;
  }
  std::string zipOf(const fs::path& folder, const std::string& prefix = "Tidewick.app/") {
    return testkit::zip_archive(update_test::zipEntries(folder, prefix));
  }

  // Offers build 101 with `archive` in a manual check; answers the download
  // with `download` (the archive by default).
  void offer(const std::string& archive, std::optional<platform::HttpResult> download = std::nullopt,
             std::optional<std::string> sha256 = std::nullopt, const std::string& version = "1.5.0") {
    updater().check(QStringLiteral("manual"));
    https.answer(https.reply(200, feed(version, "101", sha256.value_or(crypto::sha256_hex(archive)))));
    ASSERT_EQ(https.unanswered(), 1u);
    downloadFile_ = https.requests.back().bodyFile;
    https.answer(download.value_or(https.reply(200, QByteArray::fromStdString(archive))));
    settle();
  }

  // Offers the maker's build 101 and starts a pairing during its download:
  // the install stops at its last check, before the hand-over. Does not wait
  // for the attempt to end.
  void offerAndPairDuringTheDownload() {
    pairingStarted_ = false;
    updater().setPairingProbe([this] { return pairingStarted_; });
    const std::string archive = zipOf(newBundle());
    updater().check(QStringLiteral("manual"));
    https.answer(https.reply(200, feed("1.5.0", "101", crypto::sha256_hex(archive))));
    downloadFile_ = https.requests.back().bodyFile;
    pairingStarted_ = true;
    https.answer(https.reply(200, QByteArray::fromStdString(archive)));
  }

  fs::path scriptWork() const { return applications() / ".tidewick-update-6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"; }
  // `build` handed to an install script that still runs: noted as pending and
  // held back as unconfirmed, and a stand-in holding the lock on the script's
  // work folder as the script does.
  std::unique_ptr<testkit::Background> scriptStillRunningFor(const QString& build) {
    values()[AutoUpdate::pendingInstallKey] = platform::PlistValue{build};
    values()[AutoUpdate::failedInstallKey] = platform::PlistValue{platform::PlistValue::Dictionary{
        {QStringLiteral("build"), platform::PlistValue{build}},
        {QStringLiteral("code"), platform::PlistValue{QStringLiteral("replacement_unconfirmed")}}}};
    fs::create_directory(scriptWork());
    auto script = std::make_unique<testkit::Background>(
        "/bin/bash", std::vector<std::string>{"-c", "exec 9<\"$1\"; /usr/bin/flock 9; exec /bin/sleep 60", "script",
                                              scriptWork().string()});
    EXPECT_TRUE(testkit::eventually([&] { return AutoUpdate::installScriptRunning(linuxFiles, q(applications())); }));
    return script;
  }

  // The installed app is as it was, nothing else is left beside it, and the
  // downloaded archive is gone.
  void expectUntouched() {
    EXPECT_EQ(readFile(installed() / "Contents" / "Info.plist"), installedInfo_);
    std::vector<std::string> beside;
    for (const auto& item : fs::directory_iterator(applications())) beside.push_back(item.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Tidewick.app"});
    EXPECT_FALSE(QFile::exists(downloadFile_));
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({QStringLiteral("tidewick-update-*")}, QDir::AllEntries).isEmpty());
    EXPECT_FALSE(updater().inProgress());
    EXPECT_EQ(terminations, 0);
  }

 private:
  std::string installedInfo_;
  QString downloadFile_;
  bool pairingStarted_ = false;
};

TEST_F(AutoUpdateInstall, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<std::string()> archive;
    std::function<std::optional<platform::HttpResult>()> download;
    std::optional<std::string> sha256;
    const char* outcome;
  };
  using platform::HttpFailure;
  const auto none = [] { return std::optional<platform::HttpResult>(); };
  const auto good = [this] { return zipOf(newBundle()); };
  const auto withEntries = [this](std::vector<std::pair<std::string, std::string>> links) {
    const fs::path app = newBundle();
    auto entries = update_test::zipEntries(app, "Tidewick.app/");
    for (auto& [name, target] : links) entries.emplace_back(std::move(name), std::move(target), 0, 0120777);
    return testkit::zip_archive(entries);
  };
  const auto withEntry = [this](std::string name, std::string data, std::uint32_t mode) {
    const fs::path app = newBundle();
    auto entries = update_test::zipEntries(app, "Tidewick.app/");
    entries.emplace_back(std::move(name), std::move(data), 0, mode);
    return testkit::zip_archive(entries);
  };
  const Case cases[] = {
      {"HTTP 404",
       good,
       [] { return std::optional(platform::FakeHttpsClient::reply(404, "gone")); },
       {},
       "download_http"},
      {"transport failure",
       good,
       [] {
         return std::optional(platform::HttpResult{std::nullopt, HttpFailure::network, QStringLiteral("reset")});
       },
       {},
       "download_failed"},
      {"slower than the least rate, or past the time limit",
       good,
       [] {
         return std::optional(platform::HttpResult{std::nullopt, HttpFailure::timedOut, QStringLiteral("slow")});
       },
       {},
       "download_failed"},
      {"past the size limit",
       good,
       [] {
         return std::optional(platform::HttpResult{std::nullopt, HttpFailure::tooLarge, QStringLiteral("big")});
       },
       {},
       "download_failed"},
      {"other digest", good, none, std::string(64, 'f'), "checksum_failed"},
      {"not a ZIP", [] { return std::string("not a zip archive at all"); }, none, {}, "archive_failed"},
      {"bundle of another name", [this] { return zipOf(newBundle(), "Other.app/"); }, none, {}, "archive_failed"},
      {"link to /etc/passwd",
       [&] { return withEntry("Tidewick.app/Contents/Resources/passwd", "/etc/passwd", 0120777); },
       none,
       {},
       "archive_failed"},
      {"link climbing out",
       [&] { return withEntry("Tidewick.app/Contents/escape", "../../../../outside", 0120777); },
       none,
       {},
       "archive_failed"},
      {"links chained out of the folder",
       [&] {
         // Each target alone stays inside; through the first link the second leaves.
         return withEntries({{"Tidewick.app/Contents/Resources/b", "."},
                             {"Tidewick.app/Contents/Resources/out", "b/b/b/b/b/b/../../../../../../../etc"}});
       },
       none,
       {},
       "archive_failed"},
      {"entry climbing out", [&] { return withEntry("../escaped", "x", 0100644); }, none, {}, "archive_failed"},
      {"absolute entry",
       [&] { return withEntry("/tmp/tidewick-absolute-entry", "x", 0100644); },
       none,
       {},
       "archive_failed"},
      {"other bundle identifier",
       [this] { return zipOf(newBundle("101", "com.example.other")); },
       none,
       {},
       "signature_failed"},
      {"genuine older build under a newer number",
       [this] { return zipOf(newBundle("99")); },
       none,
       {},
       "signature_failed"},
      {"other team",
       [this] { return zipOf(newBundle("101", "com.corviworks.tidewick", testkit::Signer::other_team)); },
       none,
       {},
       "signature_failed"},
      {"unsigned",
       [this] {
         const fs::path app = staging() / "Tidewick.app";
         makeBundle(app, "1.5.0", "101");
         return zipOf(app);
       },
       none,
       {},
       "signature_failed"},
      {"changed after signing",
       [this] {
         const fs::path app = newBundle();
         writeFile(app / "Contents" / "MacOS" / "Tidewick", "#!/bin/sh\necho changed\n", fs::perms(0755));
         return zipOf(app);
       },
       none,
       {},
       "signature_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    offer(c.archive(), c.download(), c.sha256);
    EXPECT_EQ(savedOutcome(), QString::fromLatin1(c.outcome));
    EXPECT_EQ(saved().lastBlock->outcome, QString::fromLatin1(c.outcome));
    EXPECT_EQ(saved().lastBlock->targetBuild, QStringLiteral("101"));
    EXPECT_EQ(updater().status(), QStringLiteral("Couldn't complete the update check or installation."));
    expectUntouched();
  }
  EXPECT_FALSE(fs::exists(root() / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/tidewick-absolute-entry"));
}

// Archives that would unpack without end: refused within their bounds (set
// low here), and nothing of them is left, also not a folder without write
// permission.
TEST_F(AutoUpdateInstall, UnpackingStopsAtItsBoundsAndLeavesNothing) {
  unpackLimits = {.bytes = 512 * 1024, .entries = 200};
  // What each unpacking left, counted before the attempt removes it: it
  // stopped at the bound, not after the whole archive.
  std::atomic<std::size_t> leftEntries = 0;
  std::atomic<std::uintmax_t> leftBytes = 0;
  unpack = [&](const QString& archive, const QString& folder, const platform::UnpackLimits& limits) {
    const bool unpacked = platform::unpackZip(archive, folder, limits);
    std::size_t entries = 0;
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder.toStdString())) {
      ++entries;
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    leftEntries = entries;
    leftBytes = bytes;
    return unpacked;
  };
  restartUpdater();
  const auto bundleWith = [this](const std::function<void(std::vector<testkit::ZipEntry>&)>& add) {
    auto entries = update_test::zipEntries(newBundle(), "Tidewick.app/");
    add(entries);
    return testkit::zip_archive(entries);
  };
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"compression bomb",
       [&] {
         return bundleWith([](auto& entries) {
           entries.emplace_back("Tidewick.app/Contents/Resources/zeros", std::string(4 << 20, '\0'), 8);
         });
       }},
      {"too many entries",
       [&] {
         return bundleWith([](auto& entries) {
           for (int i = 0; i < 100'000; ++i)
             entries.emplace_back("Tidewick.app/Contents/Resources/" + std::to_string(i), "x");
         });
       }},
      {"a read-only folder, then too much",
       [&] {
         return bundleWith([](auto& entries) {
           entries.emplace_back("Tidewick.app/Contents/Locked/", "", 0, 040555);
           entries.emplace_back("Tidewick.app/Contents/Locked/inside", "x");
           entries.emplace_back("Tidewick.app/Contents/Resources/zeros", std::string(1 << 20, '\0'), 8);
         });
       }},
  };
  for (const auto& [name, archive] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(staging());
    offer(archive());
    // The folders the entries' paths imply count beside them; the archive holds 100,000.
    EXPECT_LE(leftEntries, unpackLimits.entries + 10);
    EXPECT_LE(leftBytes, unpackLimits.bytes);
    EXPECT_EQ(savedOutcome(), QStringLiteral("archive_failed"));
    expectUntouched();
  }
  // Within the bounds the maker's archive passes every check up to the
  // hand-over, which a pairing holds back here (the end-to-end test installs).
  fs::remove_all(staging());
  offerAndPairDuringTheDownload();
  settle();
  EXPECT_EQ(savedOutcome(), QStringLiteral("pairing"));
}

TEST_F(AutoUpdateInstall, UnpackingRunsOffTheMainThreadWhileTheAppStaysResponsive) {
  std::thread::id unpackedOn;
  unpack = [&](const QString& archive, const QString& folder, const platform::UnpackLimits& limits) {
    unpackedOn = std::this_thread::get_id();
    const bool unpacked = platform::unpackZip(archive, folder, limits);
    // A large archive: on the main thread it would hold every timer for 4 s,
    // far beyond the lateness a loaded test machine shows (about a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    return unpacked;
  };
  restartUpdater();
  offerAndPairDuringTheDownload();

  // A 50 ms timer of the main thread keeps its pace meanwhile.
  QElapsedTimer sinceLast;
  qint64 latest = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { latest = std::max(latest, sinceLast.restart() - 50); });
  sinceLast.start();
  ticker.start(50);
  settle();
  ticker.stop();
  EXPECT_NE(unpackedOn, std::thread::id());
  EXPECT_NE(unpackedOn, std::this_thread::get_id());
  EXPECT_LT(latest, 2500);
  EXPECT_EQ(savedOutcome(), QStringLiteral("pairing"));
}

// An app that does not quit within the script's wait of 1 s, with one
// preferences file for the app and its script, as they share it.
class AutoUpdateQuitWait : public AutoUpdateInstall {
 protected:
  AutoUpdateQuitWait() {
    quitWait = 1s;
    appPid = app.pid();
    store = &written;
  }
  ~AutoUpdateQuitWait() override {
    dropUpdater();
    store = nullptr;
  }

  testkit::Background app{"/bin/sleep", {"60"}};
  const fs::path config = root() / "script-config";
  testkit::ScopedEnv scriptConfig{"XDG_CONFIG_HOME", config.string()};
  platform::FilePreferences written{q(config)};
};

// From the hand-over until the app has quit, the install is in flight: checks
// join it. An app still running once the script has stopped waiting ends it
// as the script does; while the script watches that app, no check starts.
TEST_F(AutoUpdateQuitWait, ChecksJoinTheHandedOverInstallUntilTheAppHasQuit) {
  restartUpdater();
  offer(zipOf(newBundle()));
  ASSERT_EQ(terminations, 1);
  EXPECT_TRUE(updater().inProgress());
  EXPECT_EQ(updater().status(), QStringLiteral("Restarting Tidewick…"));
  const std::size_t requests = https.requests.size();
  for (int link = 0; link < 100; ++link) updater().check(QStringLiteral("menu"));
  EXPECT_EQ(https.requests.size(), requests);
  EXPECT_EQ(savedOutcome(), QStringLiteral("restarting"));

  clock.advance(quitWait + AutoUpdate::kQuitMargin - 1ms);
  EXPECT_TRUE(updater().inProgress());
  clock.advance(1ms);
  EXPECT_FALSE(updater().inProgress());
  EXPECT_EQ(savedOutcome(), QStringLiteral("quit_timeout"));
  EXPECT_EQ(saved().lastBlock->targetBuild, QStringLiteral("101"));
  EXPECT_EQ(updater().status(), QStringLiteral("Couldn't complete the update check or installation."));
  EXPECT_TRUE(testkit::eventually(
      [&] { return written.domain(platform::kPreferencesDomain)->hasValue(AutoUpdate::replacementErrorKey); }, 10s));
  // The script still watches the app: a check leaves no trace.
  updater().check(QStringLiteral("manual"));
  EXPECT_EQ(https.requests.size(), requests);
  EXPECT_EQ(savedOutcome(), QStringLiteral("quit_timeout"));

  // Once the app has gone the script starts the old build and ends; nor is
  // the build that failed installed again unasked.
  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(5s));
  ASSERT_TRUE(
      testkit::eventually([&] { return !AutoUpdate::installScriptRunning(linuxFiles, q(applications())); }, 10s));
  updater().check(QStringLiteral("menu"));
  https.answer(https.reply(200, feed("1.5.0", "101", std::string(64, '0'))));
  EXPECT_EQ(https.requests.size(), requests + 1);
  EXPECT_EQ(https.unanswered(), 0u);
  EXPECT_EQ(savedOutcome(), QStringLiteral("quit_timeout"));
  const auto hold = written.domain(platform::kPreferencesDomain)->value(AutoUpdate::failedInstallKey);
  ASSERT_TRUE(hold);
  EXPECT_EQ(*hold->member(QStringLiteral("code"))->string(), QStringLiteral("quit_timeout"));
  EXPECT_FALSE(written.domain(platform::kPreferencesDomain)->hasValue(AutoUpdate::pendingInstallKey));
}

// An app that stays after the hand-over (a window refused the quit, which
// the app then withdrew) gives the install up at the end of its quit wait:
// it ends the script, holds the build as quit_timeout, and checks work again
// at once. Its later quit is a plain one: nothing starts the app again.
TEST_F(AutoUpdateQuitWait, AnInstallWhoseQuitTheAppWithdrewIsGivenUpWithItsScript) {
  const fs::path starts = root() / "starts";
  writeFile(installed() / "Contents" / "MacOS" / "Tidewick", "#!/bin/sh\necho started >> '" + starts.string() + "'\n",
            fs::perms(0755));
  int withdrawals = 0;
  withdrawQuit = [&withdrawals] {
    ++withdrawals;
    return true;
  };
  restartUpdater();
  offer(zipOf(newBundle()));
  ASSERT_EQ(terminations, 1);
  ASSERT_TRUE(testkit::eventually([&] { return AutoUpdate::installScriptRunning(linuxFiles, q(applications())); }));

  clock.advance(quitWait + AutoUpdate::kQuitMargin);
  EXPECT_EQ(withdrawals, 1);
  ASSERT_TRUE(testkit::eventually([&] {
    QCoreApplication::processEvents();
    return !updater().inProgress();
  }));
  // A pause the script was in may hold its lock a moment longer.
  EXPECT_TRUE(
      testkit::eventually([&] { return !AutoUpdate::installScriptRunning(linuxFiles, q(applications())); }, 2s));
  EXPECT_EQ(savedOutcome(), QStringLiteral("quit_timeout"));
  const auto stored = written.domain(platform::kPreferencesDomain);
  const auto hold = stored->value(AutoUpdate::failedInstallKey);
  ASSERT_TRUE(hold);
  EXPECT_EQ(*hold->member(QStringLiteral("code"))->string(), QStringLiteral("quit_timeout"));
  EXPECT_FALSE(stored->hasValue(AutoUpdate::pendingInstallKey));
  EXPECT_EQ(readFile(installed() / "Contents" / "Info.plist"),
            update_test::infoPlist("com.corviworks.tidewick", kVersion, kBuild));

  // The user's own check installs again.
  const std::size_t requests = https.requests.size();
  updater().check(QStringLiteral("manual"));
  ASSERT_EQ(https.requests.size(), requests + 1);
  https.answer(https.reply(200, feed("1.5.0", "101", std::string(64, '0'))));
  ASSERT_EQ(https.unanswered(), 1u);  // the download
  https.answer(https.reply(404, "gone"));
  EXPECT_EQ(savedOutcome(), QStringLiteral("download_http"));

  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait(5s));
  std::this_thread::sleep_for(3s);  // the script's watch started the app within a second
  EXPECT_FALSE(fs::exists(starts));
}

// Work folders of failed installs beside the app: the newest stays, for
// diagnosis; older ones go at the next start and before the next install,
// but not one that a running script holds (no install starts then, so only
// the start meets one). Removing one never follows a link out of the install
// folder, and a read-only folder inside goes too, with what it holds.
TEST_F(AutoUpdateInstall, OnlyTheNewestFailedWorkFolderStays) {
  const fs::path outside = root() / "outside";
  writeFile(outside / "kept", "x");
  const auto workFolder = [this](char last) {
    return applications() / (std::string(".tidewick-update-00000000-0000-4000-8000-00000000000") + last);
  };
  enum class When { atStart, beforeAnInstall, withoutRootsPower };
  for (const When when : {When::atStart, When::beforeAnInstall, When::withoutRootsPower}) {
    SCOPED_TRACE(when == When::atStart           ? "at the next start"
                 : when == When::beforeAnInstall ? "before the next install"
                                                 : "by a user without root's power over modes");
    const fs::path oldest = workFolder('1');
    const fs::path older = workFolder('2');
    const fs::path held = workFolder('3');
    const fs::path newest = workFolder('4');
    const fs::path linked = workFolder('5');
    for (const fs::path& folder : {oldest, older, newest}) makeBundle(folder / "previous.app", kVersion, kBuild);
    fs::create_directory_symlink(outside, older / "out");
    fs::create_directory_symlink(outside, linked);
    writeFile(older / "locked" / "inside", "x");
    fs::permissions(older / "locked", fs::perms(0555));
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(oldest, now - 3h);
    fs::last_write_time(older, now - 2h);
    int lock = -1;
    if (when == When::atStart) {
      makeBundle(held / "previous.app", kVersion, kBuild);
      fs::last_write_time(held, now - 1h);
      lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
      restartUpdater();
    } else if (when == When::beforeAnInstall) {
      fs::remove_all(staging());
      offer(zipOf(newBundle()), std::nullopt, std::string(64, 'f'));
      EXPECT_EQ(savedOutcome(), QStringLiteral("checksum_failed"));
    } else {
      EXPECT_EQ(testkit::run_without_file_override([this] {
                  AutoUpdate::removeStaleWorkFolders(linuxFiles, q(applications()));
                  return 0;
                }),
                0);
    }
    if (lock >= 0) ::close(lock);
    EXPECT_FALSE(fs::exists(fs::symlink_status(oldest)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(older)));
    if (when == When::atStart) {
      EXPECT_TRUE(fs::exists(held / "previous.app"));
    }
    EXPECT_TRUE(fs::exists(newest / "previous.app"));
    EXPECT_EQ(readFile(outside / "kept"), "x");
    if (fs::exists(older / "locked")) fs::permissions(older / "locked", fs::perms(0755));
    for (const fs::path& folder : {oldest, older, held, newest, linked}) fs::remove_all(folder);
  }
}

TEST_F(AutoUpdateInstall, AFeedVersionOtherThanTheBundlesIsRefused) {
  offer(zipOf(newBundle()), std::nullopt, std::nullopt, "9.9.9");
  EXPECT_EQ(savedOutcome(), QStringLiteral("signature_failed"));
  expectUntouched();
}

TEST_F(AutoUpdateInstall, APairingStartedDuringTheDownloadStopsTheInstall) {
  offerAndPairDuringTheDownload();
  settle();
  EXPECT_EQ(savedOutcome(), QStringLiteral("pairing"));
  EXPECT_EQ(updater().status(), QStringLiteral("Finish pairing to install the update."));
  expectUntouched();
}

// The install script as a user without root's power over file modes runs
// it (root moves a folder whatever its mode): what a user's own app meets.
class WithoutRootsPower final : public platform::ProcessLauncher {
 public:
  std::unique_ptr<platform::Process> create(platform::ProcessSetup setup) override {
    return launcher_.create(std::move(setup));
  }
  bool startDetached(const platform::ProcessSetup& setup, qint64* pid = nullptr) override {
    if (::getuid() != 0) return launcher_.startDetached(setup, pid);
    platform::ProcessSetup plain = setup;
    plain.program = QStringLiteral("/usr/bin/setpriv");
    plain.arguments =
        QStringList{QStringLiteral("--bounding-set=-dac_override,-dac_read_search"), setup.program} + setup.arguments;
    return launcher_.startDetached(plain, pid);
  }

 private:
  platform::QtProcessLauncher launcher_;
};

// An install the script cannot complete is downloaded and handed over once:
// the build is held back, so neither the launch checks of the old build the
// script starts again nor the panel's checks install it again. An archive
// whose bundle is read-only installs.
TEST_F(AutoUpdateInstall, AnInstallIsDownloadedAndHandedOverAtMostOnce) {
  WithoutRootsPower plainUser;
  launcher = &plainUser;
  const fs::path config = root() / "config";
  testkit::ScopedEnv scriptConfig("XDG_CONFIG_HOME", config.string());
  testkit::ScopedEnv home("HOME", root().string());
  instanceLock = platform::singleInstanceLock(q(root()));
  relaunchWait = 5s;
  settleTime = 1s;
  appPid = update_test::endedPid();
  const bool asRoot = ::getuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool readOnlyArchive;
    bool installs;
    bool asRootOnly;  // only root can give a file to another user
  };
  const Case cases[] = {
      {"the installed bundle is read-only", [this] { fs::permissions(installed(), fs::perms(0555)); }, false, false,
       false},
      {"the installed bundle is another user's", [this] { ASSERT_EQ(::chown(installed().c_str(), 65534, 65534), 0); },
       false, false, true},
      {"the archive's bundle is read-only", [] {}, true, true, false},
  };
  const auto downloads = [this] {
    return std::count_if(https.requests.begin(), https.requests.end(), [](const platform::HttpRequest& request) {
      return request.url.host() == QStringLiteral("downloads.example");
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRootOnly && !asRoot) continue;
    dropUpdater();
    fs::remove_all(config);
    fs::remove_all(applications());
    makeBundle(installed(), kVersion, kBuild);
    update_test::addHelpers(installed() / "Contents");
    platform::FilePreferences written(q(config));
    store = &written;
    c.prepare();
    // The maker's build 101; its program claims the app's socket as the app does.
    fs::remove_all(staging());
    const fs::path app = staging() / "Tidewick.app";
    makeBundle(app, "1.5.0", "101");
    writeFile(app / "Contents" / "MacOS" / "Tidewick", "#!/bin/sh\nexec '" TIDEWICK_TEST_INSTANCE_STANDIN "' 8\n",
              fs::perms(0755));
    testkit::sign(app, testkit::Signer::maker);
    auto entries = update_test::zipEntries(app, "Tidewick.app/");
    if (c.readOnlyArchive) entries.insert(entries.begin(), testkit::ZipEntry("Tidewick.app/", "", 0, 040555));
    const std::string archive = testkit::zip_archive(entries);
    const QByteArray offer = feed("1.5.0", "101", crypto::sha256_hex(archive));
    const auto before = downloads();
    const int quitsBefore = terminations;

    // The app's launch checks and the panel's, as the old build comes back
    // each time the script has ended.
    for (int start = 0; start < 3; ++start) {
      dropUpdater();
      updater().start(QStringLiteral("https://cloud.example"));
      for (int check = 0; check < 3; ++check) {
        if (check > 0) updater().check(QStringLiteral("menu"));
        QCoreApplication::processEvents();
        // None asked: the check joined the install in flight.
        if (https.unanswered() == 0) continue;
        https.answer(https.reply(200, offer));
        if (https.unanswered() == 0) continue;
        https.answer(https.reply(200, QByteArray::fromStdString(archive)));
        settle();
        if (terminations > quitsBefore) {
          // The hand-over: the script ends once the install has failed, or
          // the new build has stayed up for the settle time.
          ASSERT_TRUE(testkit::eventually(
              [&] {
                return !AutoUpdate::installScriptRunning(linuxFiles, q(applications())) &&
                       (written.domain(platform::kPreferencesDomain)->hasValue(AutoUpdate::replacementErrorKey) ||
                        readFile(installed() / "Contents" / "Info.plist").find(">101<") != std::string::npos);
              },
              20s));
        }
      }
    }
    const auto stored = written.domain(platform::kPreferencesDomain);
    if (asRoot || c.installs) {
      EXPECT_EQ(downloads() - before, 1);
      EXPECT_EQ(terminations - quitsBefore, 1);
    } else {
      // A user's own app refuses a bundle it cannot move before any download.
      EXPECT_EQ(downloads() - before, 0);
      EXPECT_EQ(updater().diagnostics().lastCheck->outcome, QStringLiteral("not_writable"));
    }
    EXPECT_FALSE(stored->hasValue(AutoUpdate::pendingInstallKey));
    if (c.installs) {
      EXPECT_NE(readFile(installed() / "Contents" / "Info.plist").find(">101<"), std::string::npos);
      EXPECT_FALSE(stored->hasValue(AutoUpdate::failedInstallKey));
      EXPECT_EQ(updater().diagnostics().lastCheck->outcome, QStringLiteral("current"));
    } else if (asRoot) {
      EXPECT_EQ(readFile(installed() / "Contents" / "Info.plist"),
                update_test::infoPlist("com.corviworks.tidewick", kVersion, kBuild));
      const auto hold = stored->value(AutoUpdate::failedInstallKey);
      ASSERT_TRUE(hold);
      EXPECT_EQ(*hold->member(QStringLiteral("build"))->string(), QStringLiteral("101"));
      EXPECT_EQ(*hold->member(QStringLiteral("code"))->string(), QStringLiteral("replace_failed"));
      EXPECT_EQ(updater().diagnostics().lastCheck->outcome, QStringLiteral("replace_failed"));
    }
    // The new build goes before the next case.
    std::ifstream lock(instanceLock.toStdString());
    if (pid_t pid = 0; lock >> pid) ::kill(pid, SIGTERM);
    dropUpdater();
    store = nullptr;
    fs::permissions(installed(), fs::perms(0755));
  }
}

// While an install script of this app runs (it holds a lock on its work
// folder) no check starts another install, nor settles the build that
// script started; once it has ended, the launch check it held back does both.
TEST_F(AutoUpdateInstall, NoSecondInstallStartsWhileAnInstallScriptRuns) {
  // This build, 100, is the one a script started and is still proving.
  const auto script = scriptStillRunningFor(QString::fromLatin1(kBuild));

  dropUpdater();
  const std::size_t requests = https.requests.size();
  updater().start(QStringLiteral("https://cloud.example"));
  QCoreApplication::processEvents();  // the launch check
  const UpdaterDiagnostics history = saved();
  updater().check(QStringLiteral("manual"));
  updater().check(QStringLiteral("menu"));
  updater().check(QStringLiteral("daily"));
  EXPECT_EQ(https.requests.size(), requests);
  EXPECT_EQ(saved().toJson(), history.toJson());
  EXPECT_EQ(updater().status(), std::nullopt);
  EXPECT_FALSE(updater().inProgress());
  EXPECT_TRUE(values().contains(AutoUpdate::pendingInstallKey));
  EXPECT_TRUE(values().contains(AutoUpdate::failedInstallKey));
  EXPECT_TRUE(fs::exists(scriptWork()));
  clock.advance(3 * AutoUpdate::kScriptPoll);
  EXPECT_EQ(https.requests.size(), requests);

  script->signal(SIGKILL);
  ASSERT_TRUE(script->wait(5s));
  clock.advance(AutoUpdate::kScriptPoll);
  EXPECT_EQ(updater().diagnostics().lastCheck->trigger, QStringLiteral("launch"));
  EXPECT_FALSE(values().contains(AutoUpdate::pendingInstallKey));
  EXPECT_FALSE(values().contains(AutoUpdate::failedInstallKey));
  ASSERT_EQ(https.unanswered(), 1u);
  https.answer(https.reply(200, feed("1.5.0", "101", std::string(64, '0'))));
  EXPECT_EQ(https.unanswered(), 1u);  // the download
  https.answer(https.reply(404, "gone"));
  EXPECT_EQ(savedOutcome(), QStringLiteral("download_http"));
}

// A hold that cannot be stored could not stop the next automatic install of
// a build that fails again: there is no hand-over then. The build is held
// for the rest of the run instead, so the panel's checks do not download it
// again and again; the user's own check tries again.
TEST_F(AutoUpdateInstall, NoHandOverWithoutAStoredHold) {
  preferences.writable = false;
  const std::string archive = zipOf(newBundle());
  const QByteArray offered = feed("1.5.0", "101", crypto::sha256_hex(archive));
  const auto downloads = [this] {
    return std::count_if(https.requests.begin(), https.requests.end(), [](const platform::HttpRequest& request) {
      return request.url.host() == QStringLiteral("downloads.example");
    });
  };
  const auto answerCheck = [&] {
    if (https.unanswered() == 1) https.answer(https.reply(200, offered));
    if (https.unanswered() == 1) https.answer(https.reply(200, QByteArray::fromStdString(archive)));
    settle();
  };
  dropUpdater();
  updater().start(QStringLiteral("https://cloud.example"));
  QCoreApplication::processEvents();
  answerCheck();
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(updater().diagnostics().lastCheck->outcome, QStringLiteral("installation_failed"));
  EXPECT_EQ(updater().status(), QStringLiteral("Couldn't complete the update check or installation."));
  for (int opening = 0; opening < 3; ++opening) {
    updater().check(QStringLiteral("menu"));
    answerCheck();
    EXPECT_EQ(updater().diagnostics().lastCheck->outcome, QStringLiteral("installation_failed"));
    EXPECT_EQ(updater().diagnostics().lastBlock->trigger, QStringLiteral("menu"));
  }
  EXPECT_EQ(downloads(), 1);
  updater().check(QStringLiteral("manual"));
  answerCheck();
  EXPECT_EQ(downloads(), 2);
  EXPECT_EQ(updater().diagnostics().lastCheck->outcome, QStringLiteral("installation_failed"));
  EXPECT_FALSE(values().contains(AutoUpdate::failedInstallKey));
  EXPECT_FALSE(values().contains(AutoUpdate::pendingInstallKey));
  expectUntouched();
}

// An install noted as pending whose script still runs is settled only once
// that script has ended: the old build started by hand meanwhile records the
// code the script leaves, not an unconfirmed replacement.
TEST_F(AutoUpdateInstall, AnInstallIsSettledWithTheCodeItsScriptLeavesOnceItHasEnded) {
  const auto script = scriptStillRunningFor(QStringLiteral("101"));
  values()[AutoUpdate::historyKey] = platform::PlistValue{
      QByteArray("<plist version=\"1.0\"><dict><key>automatic</key><true/><key>lastCheck</key><dict><key>at</key>"
                 "<integer>1700000000000</integer><key>trigger</key><string>manual</string><key>outcome</key>"
                 "<string>restarting</string><key>targetBuild</key><string>101</string></dict></dict></plist>")};

  dropUpdater();
  const std::size_t requests = https.requests.size();
  updater().start(QStringLiteral("https://cloud.example"));
  QCoreApplication::processEvents();
  EXPECT_EQ(updater().diagnostics().lastCheck->outcome, QStringLiteral("restarting"));
  EXPECT_EQ(updater().diagnostics().lastBlock, std::nullopt);
  EXPECT_EQ(https.requests.size(), requests);

  // The script rolls the new build back and ends.
  values()[AutoUpdate::replacementErrorKey] = platform::PlistValue{QStringLiteral("relaunch_failed")};
  script->signal(SIGKILL);
  ASSERT_TRUE(script->wait(5s));
  clock.advance(AutoUpdate::kScriptPoll);
  ASSERT_EQ(https.unanswered(), 1u);
  https.answer(https.reply(200, feed(kVersion, kBuild, std::string(64, '0'))));
  const UpdaterDiagnostics history = updater().diagnostics();
  EXPECT_EQ(history.lastCheck->trigger, QStringLiteral("launch"));
  EXPECT_EQ(history.lastCheck->outcome, QStringLiteral("current"));
  ASSERT_TRUE(history.lastBlock);
  EXPECT_EQ(history.lastBlock->trigger, QStringLiteral("manual"));
  EXPECT_EQ(history.lastBlock->outcome, QStringLiteral("relaunch_failed"));
  ASSERT_TRUE(values().contains(AutoUpdate::failedInstallKey));
  EXPECT_EQ(*values()[AutoUpdate::failedInstallKey].member(QStringLiteral("code"))->string(),
            QStringLiteral("relaunch_failed"));
  EXPECT_FALSE(values().contains(AutoUpdate::pendingInstallKey));
}

TEST(AutoUpdateArchive, LinksInsideTheFolderUnpack) {
  testkit::TempDir root;
  const fs::path archive = root.path() / "a.zip";
  writeFile(archive, testkit::zip_archive({{"App/Contents/MacOS/Tool", "#!/bin/sh\n", 0, 0100755},
                                           {"App/Contents/Current", "MacOS", 0, 0120777},
                                           {"App/Contents/MacOS/Up", "../Current/Tool", 0, 0120777}}));
  fs::create_directory(root.path() / "out");
  const fs::path before = fs::current_path();
  ASSERT_TRUE(platform::unpackZip(q(archive), q(root.path() / "out")));
  EXPECT_EQ(fs::read_symlink(root.path() / "out" / "App" / "Contents" / "Current"), "MacOS");
  EXPECT_EQ(
      fs::status(root.path() / "out" / "App" / "Contents" / "MacOS" / "Tool").permissions() & fs::perms::owner_exec,
      fs::perms::owner_exec);
  EXPECT_EQ(fs::current_path(), before);  // the working folder is given back
}

TEST(AutoUpdateArchive, ModesAreWrittenAsTheArchiveHoldsThemWhateverTheUmask) {
  testkit::TempDir root;
  const fs::path archive = root.path() / "a.zip";
  writeFile(archive, testkit::zip_archive({{"App/Tool", "#!/bin/sh\n", 0, 0104755}, {"App/Info", "x", 0, 0100644}}));
  fs::create_directory(root.path() / "out");
  const mode_t previous = ::umask(077);
  const bool unpacked = platform::unpackZip(q(archive), q(root.path() / "out"));
  ::umask(previous);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(fs::status(root.path() / "out" / "App" / "Tool").permissions(), fs::perms(0755));  // never set-id
  EXPECT_EQ(fs::status(root.path() / "out" / "App" / "Info").permissions(), fs::perms(0644));
}

// A refused archive may already have written some of its links, and the
// folder outlives the call until the updater removes it: no link left in it
// may lead out, also when only a chain of links leaves.
TEST(AutoUpdateArchive, ARefusedArchiveLeavesNoLinkLeadingOut) {
  struct Case {
    const char* name;
    std::vector<testkit::ZipEntry> entries;
  };
  const Case cases[] = {
      {"through a link to its parent", {{"d/l", "..", 0, 0120777}, {"m", "d/l/..", 0, 0120777}}},
      {"through a link to its own folder", {{"App/b", ".", 0, 0120777}, {"App/out", "b/b/b/../../../..", 0, 0120777}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root;
    const fs::path archive = root.path() / "a.zip";
    writeFile(archive, testkit::zip_archive(c.entries));
    fs::create_directory(root.path() / "out");
    const fs::path out = fs::canonical(root.path() / "out");
    EXPECT_FALSE(platform::unpackZip(q(archive), q(out)));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
      if (!entry.is_symlink()) continue;
      const fs::path resolved = fs::weakly_canonical(entry.path().parent_path() / fs::read_symlink(entry.path()));
      EXPECT_TRUE(resolved == out || resolved.string().starts_with(out.string() + "/"))
          << entry.path() << " leads to " << resolved;
    }
  }
}

// A name that stands for the folder itself ("." and the like) would have the
// writer replace the folder, or change its mode, instead of adding to it.
TEST(AutoUpdateArchive, AnEntryNamingTheFolderItselfIsRefused) {
  const testkit::ZipEntry cases[] = {
      {".", "x", 0, 0100644}, {"./.", "x", 0, 0100644}, {"./", "", 0, 040777}, {".", "elsewhere", 0, 0120777}};
  for (const testkit::ZipEntry& entry : cases) {
    SCOPED_TRACE(entry.name + " mode " + std::to_string(entry.unix_mode));
    testkit::TempDir root;
    const fs::path archive = root.path() / "a.zip";
    writeFile(archive, testkit::zip_archive({entry}));
    const fs::path out = root.path() / "out";
    fs::create_directory(out);
    fs::permissions(out, fs::perms(0700));
    EXPECT_FALSE(platform::unpackZip(q(archive), q(out)));
    const fs::file_status status = fs::symlink_status(out);
    EXPECT_EQ(status.type(), fs::file_type::directory);
    EXPECT_EQ(status.permissions(), fs::perms(0700));
  }
}

// The writer gives an entry its recorded size whatever data it gets (a socket
// entry becomes a file of that size with none of its bytes written), so the
// byte limit must hold for what the entries record too.
TEST(AutoUpdateArchive, TheByteLimitHoldsForSocketEntriesThatBecomeFiles) {
  testkit::TempDir root;
  const fs::path archive = root.path() / "a.zip";
  std::vector<testkit::ZipEntry> entries;
  for (const char* name : {"App/a", "App/b", "App/c"})
    entries.emplace_back(name, std::string(1 << 20, 'x'), 0, 0140644);
  writeFile(archive, testkit::zip_archive(entries));
  const fs::path out = root.path() / "out";
  fs::create_directory(out);
  platform::UnpackLimits limits;
  limits.bytes = 2 << 20;
  EXPECT_FALSE(platform::unpackZip(q(archive), q(out), limits));
  std::uintmax_t bytes = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  EXPECT_LE(bytes, limits.bytes);
}

}  // namespace
