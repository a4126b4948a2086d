// The sync settings on their own: what a save announces and in which order,
// what unpairing leaves, and the pairing they are asked about at each change.
#include "app/model/settings/conversation_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/sync_settings_files.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using Mode = ConversationSyncMode;

// log records every signal in the order it was emitted. An "error " entry with nothing after it
// means the error line was cleared.
class ConversationSyncTest : public ::testing::Test {
 protected:
  ConversationSyncTest() {
    QObject::connect(&sync, &ConversationSync::changed, [this] { log.push_back("changed"); });
    QObject::connect(&sync, &ConversationSync::errorReported,
                     [this](const QString& text) { log.push_back("error " + text.toStdString()); });
  }
  // The file lives directly in the temporary folder. folder is declared before sync, so this path
  // is valid when sync is constructed with it.
  fs::path file() const { return folder.path() / "conversation-sync.json"; }
  void stored(const ConversationSyncSettings& settings) {
    // This writes the encoded record straight to disk, bypassing sync, to set up what load will
    // find.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << settings.encode().toStdString();
  }

  testkit::TempDir folder;
  platform::FakeClock clock;
  platform::LinuxFileSystem fileSystem;
  std::optional<QString> pairedLocation = QStringLiteral("loc-b");
  // The lambda reads pairedLocation each time it is called, so a test changes the pairing just by
  // assigning the member.
  ConversationSync sync{clock, fileSystem, file(), [this] { return pairedLocation; }};
  std::vector<std::string> log;
};

// A successful save emits changed and then clears the error line. A failed save emits only the
// error text, and the setting it was asked to change stays as it was.
TEST_F(ConversationSyncTest, ASaveAnnouncesTheSettingsThenClearsTheErrorLineAndAFailureOnlyReportsIt) {
  sync.setMode(Mode::both);
  EXPECT_EQ(log, (std::vector<std::string>{"changed", "error "}));
  EXPECT_EQ(readConversationSyncSettings(file()), sync.settings());

  log.clear();
  fs::remove(file());
  // A directory at the file's path makes the save fail.
  fs::create_directory(file());  // a folder where the file goes: the write fails
  sync.setCreatesMissingContacts(true);
  EXPECT_EQ(log, std::vector<std::string>{"error " + ConversationSync::kSaveFailed.toStdString()});
  EXPECT_FALSE(sync.createsMissingContacts());
  EXPECT_EQ(sync.mode(), Mode::both);
}

// Calling forget a second time emits nothing more and leaves no file behind.
TEST_F(ConversationSyncTest, ForgettingDropsTheSettingsAndTheFileOnce) {
  stored({QStringLiteral("loc-b"), Mode::inbound, 5, 7});
  sync.load(QStringLiteral("loc-b"));
  ASSERT_EQ(sync.mode(), Mode::inbound);
  log.clear();
  sync.forget();
  sync.forget();
  EXPECT_EQ(log, std::vector<std::string>{"changed"});
  EXPECT_EQ(sync.settings(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

// Loading for a location other than the stored one gives no settings but leaves the file as it
// was, and each load emits changed.
TEST_F(ConversationSyncTest, LoadingForAnotherLocationKeepsTheFileButNotTheSettings) {
  stored({QStringLiteral("loc-a"), Mode::outbound, 5, std::nullopt});
  sync.load(QStringLiteral("loc-a"));
  EXPECT_EQ(sync.mode(), Mode::outbound);
  sync.load(QStringLiteral("loc-b"));
  EXPECT_EQ(sync.settings(), std::nullopt);
  EXPECT_EQ(readConversationSyncSettings(file())->locationId, QStringLiteral("loc-a"));
  EXPECT_EQ(log, (std::vector<std::string>{"changed", "changed"}));
}

TEST_F(ConversationSyncTest, EachChangeAsksForThePairingOfThatMoment) {
  struct Case {
    const char* name;
    std::optional<QString> pairedLocation;
    bool written;
  };
  // The cases run in order, so the file is first written only in the third case. A present but
  // empty location counts as unpaired.
  const Case cases[] = {
      {"unpaired", std::nullopt, false},
      {"paired without a location", QString(), false},
      {"paired", QStringLiteral("loc-c"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pairedLocation = c.pairedLocation;
    sync.setMode(Mode::inbound);
    EXPECT_EQ(fs::exists(file()), c.written);
  }
  EXPECT_EQ(sync.settings()->locationId, QStringLiteral("loc-c"));
  // The settings now belong to loc-c while the pairing says loc-d, so the contact switch refuses
  // to turn on.
  pairedLocation = QStringLiteral("loc-d");  // settings of an earlier location: no contact switch
  sync.setCreatesMissingContacts(true);
  EXPECT_FALSE(sync.createsMissingContacts());
}

}  // namespace
