// The whole update road on this machine: the installed app in ~/Applications
// of a throw-away home checks a stand-in feed, downloads build N+1 signed by
// the maker, verifies it, hands over to the install script and quits; the
// script swaps the bundles and starts the new build, which confirms. A window
// that refuses to close holds the quit up: for a while, or for good.
#include <QString>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "app/platform/file_system.hpp"
#include "app/platform/preferences.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/model/updater/update_fixture.hpp"
#include "common/crypto.hpp"
#include "testing/cloud_standin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_test::infoPlist;
using update_test::readFile;
using update_test::writeFile;

// A bundle whose program is the test build of the updater.
void makeUpdaterBundle(const fs::path& app, const std::string& version, const std::string& build) {
  writeFile(app / "Contents" / "Info.plist", infoPlist("com.corviworks.tidewick", version, build));
  fs::create_directories(app / "Contents" / "MacOS");
  fs::copy_file(TIDEWICK_TEST_UPDATE_APP, app / "Contents" / "MacOS" / "Tidewick");
}

std::vector<std::string> workFolders(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().filename().string().starts_with(".tidewick-update-")) found.push_back(item.path().string());
  }
  return found;
}

// Whether a process runs a program below `folder`.
bool runsProgramIn(const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path program = fs::read_symlink(entry.path() / "exe", error);
    if (!error && program.string().starts_with(prefix)) return true;
  }
  return false;
}

// The lines of the program's record.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

// How often the window refused to close, from the record's last line; -1 without one.
int refusedCloses(const std::vector<std::string>& record) {
  int refused = -1;
  if (record.empty() || std::sscanf(record.back().c_str(), "refused closes: %d", &refused) != 1) return -1;
  return refused;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  UpdateEndToEnd() {
    makeUpdaterBundle(installed_, "1.4.0", "100");
    update_test::addHelpers(installed_ / "Contents");
    const fs::path next = staging_.path() / "Tidewick.app";
    makeUpdaterBundle(next, "1.5.0", "101");
    testkit::sign(next, testkit::Signer::maker);
    archive_ = testkit::zip_archive(update_test::zipEntries(next, "Tidewick.app/"));
    feed_.script("GET", "/downloads/Tidewick-101.zip",
                 testkit::Reply{200, archive_, {{"Content-Type", "application/zip"}}});
  }

  // The feed's answer naming `version` and `build`, with the archive of 101.
  testkit::Reply feedNaming(const std::string& version, const std::string& build) const {
    return testkit::Reply::json(R"({"ok":true,"version":")" + version + R"(","build":")" + build + R"(","url":")" +
                                feed_.base() + R"(/downloads/Tidewick-101.zip","sha256":")" +
                                crypto::sha256_hex(archive_) + R"("})");
  }

  // Runs the installed app until it ends, with `more` in its environment.
  testkit::RunResult runInstalledApp(const testkit::EnvChanges& more = {}) {
    // OpenSSL's own state may still be held when the app ends mid-connection.
    // Any block allocated through libcrypto is let through for this run only,
    // so an OpenSSL object the app forgot to free goes unreported here; the
    // HTTPS client's own tests still report those.
    const fs::path suppressions = home_.path() / "lsan.supp";
    std::ofstream(suppressions) << "leak:libcrypto.so\n";
    testkit::EnvChanges environment{{"HOME", home_.path().string()},
                                    {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
                                    {"TMPDIR", home_.path().string()},
                                    {"QT_QPA_PLATFORM", "offscreen"},
                                    {"TIDEWICK_TEST_UPDATE_FEED", feed_.base()},
                                    {"TIDEWICK_TEST_UPDATE_CONFIRM", confirmed().string()},
                                    {"TIDEWICK_TEST_UPDATE_RECORD", record().string()},
                                    {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}};
    environment.insert(more.begin(), more.end());
    return testkit::run_program(installed_ / "Contents" / "MacOS" / "Tidewick", {}, environment, {}, 300s);
  }

  // The script waits for the app to end, swaps, and starts build 101, which
  // confirms, and checks the feed once the script has ended.
  void expectBuild101Installed() {
    ASSERT_TRUE(testkit::eventually(
        [&] { return fs::exists(confirmed()) && readFile(confirmed()).find("checked") != std::string::npos; }, 90s));
    EXPECT_EQ(readFile(confirmed()), "restarting 101\nchecked current");
    ASSERT_TRUE(testkit::eventually([&] { return workFolders(applications()).empty(); }, 20s));
    EXPECT_EQ(readFile(installed_ / "Contents" / "Info.plist"), infoPlist("com.corviworks.tidewick", "1.5.0", "101"));
    EXPECT_FALSE(fs::exists(installed_ / "Contents" / "Helpers"));  // the old bundle is gone everywhere
    std::vector<std::string> beside;
    for (const auto& item : fs::directory_iterator(applications())) beside.push_back(item.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Tidewick.app"});
  }

  std::unique_ptr<platform::PreferencesDomain> preferences() const {
    platform::FilePreferences files(QString::fromStdString((home_.path() / ".config").string()));
    return files.domain(platform::kPreferencesDomain);
  }
  UpdaterDiagnostics history() const {
    const auto stored = preferences()->value(AutoUpdate::historyKey);
    if (!stored || !stored->data()) {
      ADD_FAILURE() << "no update history";
      return {};
    }
    return AutoUpdate::decodeHistory(*stored->data());
  }
  std::size_t feedRequests() const { return feed_.requests("GET", "/v1/mac/latest").size(); }

  fs::path applications() const { return installed_.parent_path(); }
  fs::path confirmed() const { return home_.path() / "confirmed"; }
  fs::path record() const { return home_.path() / "record"; }

  testkit::TempDir home_;
  const fs::path installed_ = home_.path() / "Applications" / "Tidewick.app";
  testkit::CloudStandIn feed_;

 private:
  testkit::TempDir staging_;
  std::string archive_;
};

TEST_F(UpdateEndToEnd, TheInstalledAppReplacesItselfWithTheMakersNextBuild) {
  feed_.script("GET", "/v1/mac/latest", feedNaming("1.5.0", "101"));
  const testkit::RunResult run = runInstalledApp();
  ASSERT_EQ(run.exit_status, 0) << run.err;
  expectBuild101Installed();

  EXPECT_FALSE(preferences()->hasValue(AutoUpdate::replacementErrorKey));
  const UpdaterDiagnostics diagnostics = history();
  ASSERT_TRUE(diagnostics.lastCheck);
  // The new build's own launch check, run once the script had ended.
  EXPECT_EQ(diagnostics.lastCheck->trigger, QStringLiteral("launch"));
  EXPECT_EQ(diagnostics.lastCheck->outcome, QStringLiteral("current"));
  EXPECT_EQ(diagnostics.lastCheck->targetBuild, QStringLiteral("101"));
  EXPECT_EQ(diagnostics.lastBlock, std::nullopt);
  EXPECT_FALSE(preferences()->hasValue(AutoUpdate::failedInstallKey));
  EXPECT_FALSE(preferences()->hasValue(AutoUpdate::pendingInstallKey));
  EXPECT_EQ(feedRequests(), 2u);
  EXPECT_EQ(feed_.requests("GET", "/downloads/Tidewick-101.zip").size(), 1u);
}

// A window still sending when the install asks the app to quit: the quit is
// asked again until the window lets it through, and the install goes on.
TEST_F(UpdateEndToEnd, AQuitAWindowHoldsUpForAWhileGoesOnAndTheUpdateInstalls) {
  feed_.script("GET", "/v1/mac/latest", feedNaming("1.5.0", "101"));
  const testkit::RunResult run = runInstalledApp({{"TIDEWICK_TEST_REFUSE_QUIT_MS", "3000"}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> written = lines(readFile(record()));
  ASSERT_EQ(written.size(), 1u) << readFile(record());
  EXPECT_GE(refusedCloses(written), 2) << "the refused quit was asked again";
  expectBuild101Installed();
  EXPECT_FALSE(preferences()->hasValue(AutoUpdate::replacementErrorKey));
  EXPECT_EQ(history().lastCheck->outcome, QStringLiteral("current"));
}

// A window that never lets the quit through: once the app's own wait for its
// quit is over, the updater withdraws the quit, ends the install script and
// keeps the build held; the app checks again, and after the user's quit no
// script starts it again.
TEST_F(UpdateEndToEnd, AQuitRefusedForGoodIsWithdrawnAndTheInstallScriptEndsWithIt) {
  // The manual check after the failed install finds the running build current.
  feed_.script("GET", "/v1/mac/latest", {feedNaming("1.5.0", "101"), feedNaming("1.4.0", "100")});
  const testkit::RunResult run =
      runInstalledApp({{"TIDEWICK_TEST_REFUSE_QUIT_MS", "forever"}, {"TIDEWICK_TEST_QUIT_WAIT_S", "2"}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> written = lines(readFile(record()));
  ASSERT_EQ(written.size(), 4u) << readFile(record());
  EXPECT_EQ(std::vector(written.begin(), written.begin() + 3),
            (std::vector<std::string>{"quit pending: no", "manual check: sent", "manual check ended: current"}));
  EXPECT_GE(refusedCloses(written), 1) << "the window refused the install's quit";
  platform::LinuxFileSystem fileSystem;
  const auto scriptRuns = [&] {
    return AutoUpdate::installScriptRunning(fileSystem, QString::fromStdString(applications().string()));
  };
  EXPECT_FALSE(scriptRuns());
  EXPECT_EQ(feedRequests(), 2u);

  // Nothing starts the app again: no new run asks the feed, none confirms.
  EXPECT_FALSE(testkit::eventually(
      [&] { return scriptRuns() || runsProgramIn(home_.path()) || feedRequests() > 2 || fs::exists(confirmed()); },
      30s));
  EXPECT_EQ(readFile(installed_ / "Contents" / "Info.plist"), infoPlist("com.corviworks.tidewick", "1.4.0", "100"));
  const auto hold = preferences()->value(AutoUpdate::failedInstallKey);
  ASSERT_TRUE(hold);
  for (const auto& [key, value] : {std::pair{"build", "101"}, std::pair{"code", "quit_timeout"}}) {
    const platform::PlistValue* member = hold->member(QString::fromLatin1(key));
    ASSERT_TRUE(member && member->string()) << key;
    EXPECT_EQ(*member->string(), QString::fromLatin1(value)) << key;
  }
}

}  // namespace
