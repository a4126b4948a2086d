// The whole update road on this machine: the installed app in ~/Applications
// of a throw-away home checks a stand-in feed, downloads build N+1 signed by
// the maker, verifies it, hands over to the install script and exits; the
// script swaps the bundles and starts the new build, which confirms.
#include <QString>

#include <gtest/gtest.h>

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

TEST(UpdateEndToEnd, TheInstalledAppReplacesItselfWithTheMakersNextBuild) {
  testkit::TempDir home;
  const fs::path installed = home.path() / "Applications" / "Tidewick.app";
  makeUpdaterBundle(installed, "1.4.0", "100");
  update_test::addHelpers(installed / "Contents");

  testkit::TempDir staging;
  const fs::path next = staging.path() / "Tidewick.app";
  makeUpdaterBundle(next, "1.5.0", "101");
  testkit::sign(next, testkit::Signer::maker);
  const std::string archive = testkit::zip_archive(update_test::zipEntries(next, "Tidewick.app/"));

  testkit::CloudStandIn feed;
  feed.script("GET", "/downloads/Tidewick-101.zip",
              testkit::Reply{200, archive, {{"Content-Type", "application/zip"}}});
  feed.script(
      "GET", "/v1/mac/latest",
      testkit::Reply::json(R"({"ok":true,"version":"1.5.0","build":"101","url":")" + feed.base() +
                           R"(/downloads/Tidewick-101.zip","sha256":")" + crypto::sha256_hex(archive) + R"("})"));

  const fs::path confirmed = home.path() / "confirmed";
  // OpenSSL's own state may still be held when the app ends mid-connection.
  // Any block allocated through libcrypto is let through for this run only,
  // so an OpenSSL object the app forgot to free goes unreported here; the
  // HTTPS client's own tests still report those.
  const fs::path suppressions = home.path() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libcrypto.so\n";
  const testkit::RunResult run = testkit::run_program(installed / "Contents" / "MacOS" / "Tidewick", {},
                                                      {{"HOME", home.path().string()},
                                                       {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                                       {"TMPDIR", home.path().string()},
                                                       {"TIDEWICK_TEST_UPDATE_FEED", feed.base()},
                                                       {"TIDEWICK_TEST_UPDATE_CONFIRM", confirmed.string()},
                                                       {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}},
                                                      {}, 300s);
  ASSERT_EQ(run.exit_status, 0) << run.err;

  // The script waits for the app to end, swaps, and starts build 101.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(confirmed) && !readFile(confirmed).empty(); }, 60s));
  EXPECT_EQ(readFile(confirmed), "restarting 101");
  ASSERT_TRUE(testkit::eventually([&] { return workFolders(installed.parent_path()).empty(); }, 20s));
  EXPECT_EQ(readFile(installed / "Contents" / "Info.plist"), infoPlist("com.corviworks.tidewick", "1.5.0", "101"));
  EXPECT_FALSE(fs::exists(installed / "Contents" / "Helpers"));  // the old bundle is gone everywhere
  std::vector<std::string> beside;
  for (const auto& item : fs::directory_iterator(installed.parent_path())) beside.push_back(item.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"Tidewick.app"});

  platform::FilePreferences preferences(QString::fromStdString((home.path() / ".config").string()));
  const auto domain = preferences.domain(platform::kPreferencesDomain);
  EXPECT_FALSE(domain->hasValue(AutoUpdate::replacementErrorKey));
  const auto history = domain->value(AutoUpdate::historyKey);
  ASSERT_TRUE(history && history->data());
  const UpdaterDiagnostics diagnostics = AutoUpdate::decodeHistory(*history->data());
  ASSERT_TRUE(diagnostics.lastCheck);
  EXPECT_EQ(diagnostics.lastCheck->trigger, QStringLiteral("launch"));
  EXPECT_EQ(diagnostics.lastCheck->outcome, QStringLiteral("restarting"));
  EXPECT_EQ(diagnostics.lastCheck->targetBuild, QStringLiteral("101"));
  EXPECT_EQ(diagnostics.lastBlock, std::nullopt);
  EXPECT_EQ(feed.requests("GET", "/v1/mac/latest").size(), 1u);
  EXPECT_EQ(feed.requests("GET", "/downloads/Tidewick-101.zip").size(), 1u);
}

}  // namespace
