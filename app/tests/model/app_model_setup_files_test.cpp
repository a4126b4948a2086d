// messages-setup.json and support-context.json as the model writes them for
// the agent, byte for byte, with their modes and their failures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/platform/os_version.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "common/json.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using Failure = MessagesSettingsSender::Failure;

constexpr std::int64_t kT0 = platform::FakeClock::kStart;
// The one message the model shows for every failed save in this file; it is compared whole, so the
// typographic apostrophe must match too.
const QString kSaveFailed = QStringLiteral("Tidewick couldn\u2019t save its Messages setup check.");

// Returns the permission bits, setuid, setgid and sticky included, or 0 when stat fails, so a
// missing path never matches an expected 0600 or 0700; stat follows a symlink to its target.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class SetupFilesTest : public AppModelFixture {
 protected:
  fs::path setupFile() const { return configFolder() / "messages-setup.json"; }
  fs::path contextFile() const { return configFolder() / "support-context.json"; }
  // The model reads CFBundleVersion from this file for the "build" member of support-context.json.
  fs::path infoPlist() const { return fs::path(bundle().toStdString()) / "Contents/Info.plist"; }

  // Splices `versionElement` into the dict after the bundle identifier: an empty string leaves the
  // version key out, and an unclosed element makes the XML unparsable.
  void writeInfoPlist(const std::string& versionElement) {
    writeFile(infoPlist(), R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.corviworks.tidewick</string>)" +
                               versionElement + "</dict></plist>\n");
  }
  // The exact bytes of support-context.json: compact JSON, build before osVersion, no spaces and
  // no trailing newline; the host's own osVersion keeps the expectation valid on any machine.
  std::string expectedContext(const std::string& build) const {
    return R"({"build":")" + build + R"(","osVersion":")" + platform::osVersion().toStdString() + R"("})";
  }
  // A second name of `file` outside the folder, as a reader holding it open sees it.
  fs::path scratchLink(const fs::path& file) const {
    // create_hard_link throws if the target exists, so a link left by an earlier call is removed
    // first; the link shares the file's inode, so it keeps the old bytes if the model replaces the
    // file by rename.
    const fs::path held = home() / ("held-" + file.filename().string());
    fs::remove(held);
    fs::create_hard_link(file, held);
    return held;
  }
  // The sendingIdentity member of the file, or none when it is left out.
  std::optional<tidewick::Json> identity() const {
    // Parses the file afresh on each call, so the result reflects the latest save.
    const tidewick::Json snapshot = tidewick::Json::parse(readFile(setupFile()));
    const auto found = snapshot.find("sendingIdentity");
    if (found == snapshot.end()) return std::nullopt;
    return *found;
  }
};

// The comparison is byte for byte, so member order (checkedAt, setup, sendingIdentity), compact
// spacing, and the duplicate kept in reachedAt are all fixed; with no Settings read yet, the
// identity comes from the account file and is stamped with the startup time.
TEST_F(SetupFilesTest, StartUpWritesBothFilesByteForByte) {
  writeInfoPlist("<key>CFBundleVersion</key><string>4321</string>");
  probedSetup.signedIn = true;
  probedSetup.iCloudOn = false;
  probedSetup.reachedAt = {QStringLiteral("+15551230000"), QStringLiteral("me@icloud.com"),
                           QStringLiteral("+15551230000")};
  probedSetup.defaultSender = QStringLiteral("+15551230000");
  AppModel& app = start();

  EXPECT_EQ(readFile(setupFile()),
            R"({"checkedAt":1700000000000,"setup":{"signedIn":true,"iCloudOn":false,)"
            R"("reachedAt":["+15551230000","me@icloud.com","+15551230000"],"defaultSender":"+15551230000"},)"
            R"("sendingIdentity":{"address":"+15551230000","source":"account-file","checkedAt":1700000000000}})");
  EXPECT_EQ(readFile(contextFile()), expectedContext("4321"));
  // A folder the model creates itself gets 0700, and both files get 0600.
  EXPECT_EQ(modeOf(configFolder()), 0700u);
  EXPECT_EQ(modeOf(setupFile()), 0600u);
  EXPECT_EQ(modeOf(contextFile()), 0600u);
  EXPECT_EQ(app.lastError(), QString());
}

// Unknown signedIn and iCloudOn are left out rather than written, reachedAt stays present even
// when empty, and without a sender there is no sendingIdentity member.
TEST_F(SetupFilesTest, AnUnknownSetupWithoutSenderHasOnlyCheckedAtAndTheReachedAtList) {
  probedSetup.defaultSenderIssue = QStringLiteral("Messages isn't set up on this Mac.");
  probedSetup.defaultSenderDiagnosticCode = QStringLiteral("MSG-01");
  start();
  EXPECT_EQ(readFile(setupFile()),
            R"({"checkedAt":1700000000000,"setup":{"reachedAt":[],)"
            R"("defaultSenderIssue":"Messages isn't set up on this Mac.","defaultSenderDiagnosticCode":"MSG-01"}})");
}

// A Settings read wins only when it is the latest read, succeeded, and is 0 to 119,999 ms old at
// save time. For example, age 119,999 gives a read at kT0 + 1, so checkedAt is 1700000000001. Age
// 120,000 falls back to the account file, stamped now - 5 = 1700000119995.
TEST_F(SetupFilesTest, TheSendingIdentityIsAFreshSettingsReadElseTheAccountFilesSender) {
  const QString settings = QStringLiteral("me@icloud.com");
  const QString account = QStringLiteral("+15551230000");
  struct Case {
    const char* name;
    // Reads are recorded in list order, and only the last one counts: a failure 1000 ms old hides
    // a good read 2000 ms old.
    std::vector<std::pair<SenderReadResult, std::int64_t>> reads;  // each with its age at writing
    std::optional<QString> accountSender;
    // A value of 0 marks the account sender as never checked, and then no identity is written even
    // when a sender exists.
    std::int64_t accountCheckedAt;  // ms before writing, or 0 for never
    const char* expected;           // the member's text, or none
  };
  const Case cases[] = {
      {"a read 119,999 ms old",
       {{settings, 119'999}},
       account,
       5,
       R"({"address":"me@icloud.com","source":"messages-settings","checkedAt":1700000000001})"},
      {"a read 120,000 ms old",
       {{settings, 120'000}},
       account,
       5,
       R"({"address":"+15551230000","source":"account-file","checkedAt":1700000119995})"},
      {"a read from the future",
       {{settings, -1}},
       account,
       5,
       R"({"address":"+15551230000","source":"account-file","checkedAt":1700000119995})"},
      {"a failed read after a good one",
       {{settings, 2000}, {Failure{Failure::Kind::settings}, 1000}},
       account,
       5,
       R"({"address":"+15551230000","source":"account-file","checkedAt":1700000119995})"},
      {"a stale read and no account sender", {{settings, 120'000}}, std::nullopt, 5, nullptr},
      {"no read, the account sender never probed", {}, account, 0, nullptr},
      {"no read at all and no sender", {}, std::nullopt, 5, nullptr},
  };
  // Every age used is at most 120,000, so each read falls at or after kT0.
  const std::int64_t now = kT0 + 120'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the clock at `now`; startup writes a snapshot stamped kT0, which the
    // explicit save below then replaces.
    clock.setWallMs(kT0);
    probedSetup.defaultSender = c.accountSender;
    start();
    for (const auto& [read, age] : c.reads) access().recordSenderRead(read, now - age);
    // Overrides the check time that start() stamped when it probed the account file.
    access().setAccountSenderCheckedAt(c.accountCheckedAt == 0 ? 0 : now - c.accountCheckedAt);
    clock.setWallMs(now);
    access().saveMessagesSetupSnapshot();

    const std::string text = readFile(setupFile());
    // Absent values are left out, never written as null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(tidewick::Json::parse(text).at("checkedAt"), now);
    const auto found = identity();
    if (c.expected == nullptr) {
      EXPECT_FALSE(found) << text;
    } else {
      // The match includes the closing brace of the whole object, so sendingIdentity must be the
      // last member and have exactly these bytes.
      EXPECT_NE(text.find(std::string("\"sendingIdentity\":") + c.expected + "}"), std::string::npos) << text;
    }
  }
}

// Only a string-valued CFBundleVersion becomes the build; anything else is written as "Unknown"
// and is not treated as a save error.
TEST_F(SetupFilesTest, TheBuildIsUnknownWithoutAStringBundleVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> versionElement;  // none: no Info.plist at all
    const char* build;
  };
  const Case cases[] = {
      {"a string", "<key>CFBundleVersion</key><string>87</string>", "87"},
      {"an integer", "<key>CFBundleVersion</key><integer>87</integer>", "Unknown"},
      {"no such key", "", "Unknown"},
      {"no Info.plist", std::nullopt, "Unknown"},
      {"a damaged Info.plist", "<key>CFBundleVersion</key><string>87", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove returns false without throwing when nothing is there, so every case starts with
    // no Info.plist.
    fs::remove(infoPlist());
    if (c.versionElement) writeInfoPlist(*c.versionElement);
    start();
    EXPECT_EQ(readFile(contextFile()), expectedContext(c.build));
    // A missing or unreadable Info.plist leaves lastError empty.
    EXPECT_EQ(model().lastError(), QString());
  }
}

// An existing folder keeps its 0750, while both files are forced to 0600 whatever mode they had
// before (0644 and 0666 here).
TEST_F(SetupFilesTest, AnExistingFolderKeepsItsModeAndBothFilesEndPrivate) {
  fs::create_directories(configFolder());
  ::chmod(configFolder().c_str(), 0750);
  writeFile(setupFile(), "{}");
  writeFile(contextFile(), "{}");
  ::chmod(setupFile().c_str(), 0644);
  ::chmod(contextFile().c_str(), 0666);
  start();
  EXPECT_EQ(modeOf(configFolder()), 0750u);
  EXPECT_EQ(modeOf(setupFile()), 0600u);
  EXPECT_EQ(modeOf(contextFile()), 0600u);
  // Startup replaced the "{}" placeholder with a real snapshot.
  EXPECT_NE(readFile(setupFile()), "{}");
}

// A reader that opened the old file keeps reading it whole: the new file
// takes its place in one rename instead of being written over it.
TEST_F(SetupFilesTest, EachWriteReplacesTheFilesInOneStep) {
  probedSetup.signedIn = true;
  start();
  for (const fs::path& file : {setupFile(), contextFile()}) {
    SCOPED_TRACE(file.filename().string());
    const std::string before = readFile(file);
    const fs::path held = scratchLink(file);
    // Advancing 3 s changes checkedAt, so the new setup file differs from the old one; an in-place
    // overwrite would then show through the held link.
    clock.advance(3s);
    access().saveMessagesSetupSnapshot();
    EXPECT_EQ(readFile(held), before);
    // A different inode shows that the name now points to a new file rather than the old one being
    // rewritten.
    EXPECT_FALSE(fs::equivalent(held, file));
  }
  // Nothing but the two files is left behind.
  std::vector<std::string> names;
  // A leftover temporary file from the replace would show up here as a third name.
  for (const auto& entry : fs::directory_iterator(configFolder())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"messages-setup.json", "support-context.json"}));
}

// Saves write messages-setup.json before support-context.json: a failure on the second file leaves
// the first one updated, a failure on the first stops the save, and each failure sets kSaveFailed.
TEST_F(SetupFilesTest, AFailedWriteSaysSoAndStopsThere) {
  AppModel& app = start();
  const std::string firstSetup = readFile(setupFile());

  // support-context.json cannot be replaced: messages-setup.json is written all the same.
  fs::remove(contextFile());
  // A non-empty directory at the file's path makes replacing it fail.
  fs::create_directories(contextFile() / "in-the-way");
  clock.advance(3s);
  access().saveMessagesSetupSnapshot();
  EXPECT_EQ(app.lastError(), kSaveFailed);
  // The 3 s advance gave the rewritten setup file a newer checkedAt.
  EXPECT_NE(readFile(setupFile()), firstSetup);
  fs::remove_all(contextFile());

  // messages-setup.json cannot be replaced: support-context.json is not written.
  access().setLastError(QString());
  fs::remove(setupFile());
  fs::create_directories(setupFile() / "in-the-way");
  access().saveMessagesSetupSnapshot();
  EXPECT_EQ(app.lastError(), kSaveFailed);
  // The context file was removed just above, so its absence shows the save stopped after the setup
  // file failed.
  EXPECT_FALSE(fs::exists(contextFile()));
  fs::remove_all(setupFile());

  // The folder cannot be made: nothing is written.
  access().setLastError(QString());
  fs::remove_all(configFolder());
  // A regular file at the folder's path keeps the folder from being created, and the model leaves
  // that file as it was.
  writeFile(configFolder(), "a file");
  access().saveMessagesSetupSnapshot();
  EXPECT_EQ(app.lastError(), kSaveFailed);
  EXPECT_EQ(readFile(configFolder()), "a file");
  fs::remove(configFolder());

  // A good write leaves an earlier error alone.
  access().saveMessagesSetupSnapshot();
  // lastError still holds the earlier failure, because a successful save does not clear it.
  EXPECT_EQ(app.lastError(), kSaveFailed);
  EXPECT_TRUE(fs::exists(setupFile()));
  EXPECT_TRUE(fs::exists(contextFile()));
}

// refreshSenderForMenu rechecks accessibility, reads Settings at once, stamps the observation with
// the clock, and saves the snapshot before it returns. Accessibility was untrusted at startup and
// is trusted here.
TEST_F(SetupFilesTest, ASenderRefreshReadsTheSettingsWindowAndWritesAtOnce) {
  probedSetup.defaultSender = QStringLiteral("+15551230000");
  accessibility.trusted = false;
  AppModel& app = start();
  accessibility.trusted = true;
  settingsSender = QStringLiteral("me@icloud.com");
  clock.advance(2s);  // before the poll's first tick, whose own check would share this one's
  app.refreshSenderForMenu();
  EXPECT_TRUE(app.hasAccessibilityAccess());
  EXPECT_EQ(senderReads, 1);
  EXPECT_EQ(app.senderObservation().checkedAt, kT0 + 2000);
  EXPECT_EQ(identity(), tidewick::Json::parse(
                            R"({"address":"me@icloud.com","source":"messages-settings","checkedAt":1700000002000})"));
  // The permission check it starts runs after it returned.
  EXPECT_TRUE(automation.checks.empty());
  // The automation check is queued on the event loop, and spinUntil runs that loop until the check
  // appears.
  ASSERT_TRUE(spinUntil([&] { return !automation.checks.empty(); }));

  // A failed read is kept with its time; the account file's sender applies.
  settingsSender = Failure{Failure::Kind::settings};
  clock.advance(1s);
  app.refreshSenderForMenu();
  EXPECT_EQ(app.senderObservation().result, std::optional<SenderReadResult>(Failure{Failure::Kind::settings}));
  EXPECT_EQ(app.senderObservation().checkedAt, kT0 + 3000);
  EXPECT_EQ(identity(),
            tidewick::Json::parse(R"({"address":"+15551230000","source":"account-file","checkedAt":1700000000000})"));
}

// With senderReadSkipped, the fake still counts the call, but the model keeps its last
// observation, emits no change signal, and leaves the file as the good read wrote it.
TEST_F(SetupFilesTest, AReadSkippedWhileMessagesSettingsIsDrivenKeepsTheLastResult) {
  AppModel& app = start();
  settingsSender = QStringLiteral("me@icloud.com");
  clock.advance(5s);
  app.refreshSenderForMenu();
  const SettingsSenderObservation before = app.senderObservation();
  int changes = 0;
  QObject::connect(&app, &AppModel::senderObservationChanged, [&] { ++changes; });

  senderReadSkipped = true;
  settingsSender = Failure{Failure::Kind::settings};
  clock.advance(1s);
  app.refreshSenderForMenu();
  EXPECT_EQ(senderReads, 2);
  EXPECT_EQ(app.senderObservation(), before);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(identity(), tidewick::Json::parse(
                            R"({"address":"me@icloud.com","source":"messages-settings","checkedAt":1700000005000})"));
}

}  // namespace
