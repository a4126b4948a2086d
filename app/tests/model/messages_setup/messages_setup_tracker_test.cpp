// The Messages setup tracker on its own: which changes it announces, when it
// reads the Settings sender, and how a failed save reaches its owner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/messages_setup/messages_setup_tracker.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/file_system.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "common/json.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Failure = MessagesSettingsSender::Failure;

// The fake clock's start reading. Advancing it by 3s moves stamps by 3000, so every time here is
// in milliseconds.
constexpr std::int64_t kT0 = platform::FakeClock::kStart;
// This text uses the typographic apostrophe U+2019, unlike the Messages Settings failure texts,
// which are checked for the straight one.
const QString kSaveFailed = QStringLiteral("Tidewick couldn\u2019t save its Messages setup check.");

// Reads the whole file in binary mode, so the support-context comparison below is byte for byte.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds one tracker over a fake clock and the real Linux file system, rooted in a temporary home.
// Its probe and Settings-read callbacks count their calls and return whatever the fixture fields
// hold at that moment. The sender-selection callbacks stay empty because nothing here selects a
// sender.
class MessagesSetupTrackerTest : public ::testing::Test {
 protected:
  MessagesSetupTrackerTest() {
    tracker_ = std::make_unique<MessagesSetupTracker>(
        MessagesSetupPlatform{.clock = clock,
                              .fileSystem = fileSystem,
                              .home = home(),
                              .build = QStringLiteral("512"),
                              .osVersion = QStringLiteral("14.6.1"),
                              .probeMessagesSetup =
                                  [this] {
                                    // Each call returns the current `probed`, so a test changes
                                    // what the next probe reports by editing the field.
                                    ++probes;
                                    return probed;
                                  },
                              .readSettingsSender =
                                  [this] {
                                    ++reads;
                                    // Returns whatever `settingsSender` holds at call time, an
                                    // address or a Failure, so a test can switch the next read's
                                    // outcome.
                                    return std::optional<SenderReadResult>(settingsSender);
                                  },
                              .availableSenderAddresses = {},
                              .selectSender = {}});
    // Both change signals append to the same vector, so tests check the order of setup and sender
    // announcements together.
    QObject::connect(tracker_.get(), &MessagesSetupTracker::messagesSetupChanged,
                     [this] { events.emplace_back("setup"); });
    QObject::connect(tracker_.get(), &MessagesSetupTracker::senderObservationChanged,
                     [this] { events.emplace_back("sender"); });
    QObject::connect(tracker_.get(), &MessagesSetupTracker::failed,
                     [this](const QString& message) { failures.push_back(message); });
  }

  fs::path home() const { return root_.path(); }
  fs::path folder() const { return home() / ".tidewick"; }
  MessagesSetupTracker& tracker() { return *tracker_; }

  platform::FakeClock clock;
  platform::LinuxFileSystem fileSystem;
  MessagesSetupStatus probed;
  int probes = 0;
  // A default address for the Settings read; tests may replace it with a Failure before the next
  // read.
  SenderReadResult settingsSender = QStringLiteral("me@icloud.com");
  int reads = 0;
  std::vector<std::string> events;
  std::vector<QString> failures;

 private:
  // Declared after the clock, file system and temp directory, so the tracker is destroyed before
  // the things it points into.
  testkit::TempDir root_;
  std::unique_ptr<MessagesSetupTracker> tracker_;
};

// Starting probes once and stamps the account-sender check with the clock's start. It reads no
// Settings sender and emits no signals, even though the probe result differs from a default
// status.
TEST_F(MessagesSetupTrackerTest, StartUpIsQuietAndLaterProbesAnnounceOnlyChanges) {
  probed.signedIn = true;
  tracker().start();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(tracker().messagesSetup(), probed);
  EXPECT_EQ(tracker().accountSenderCheckedAt(), kT0);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(events.empty());

  // No account-file sender and no read yet: the Settings window is read.
  clock.advance(3s);
  // With no account-file sender and no prior read, a refresh reads Settings once and announces
  // only the sender, because the setup is unchanged.
  tracker().refreshSetup();
  EXPECT_EQ(tracker().accountSenderCheckedAt(), kT0 + 3000);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(events, std::vector<std::string>{"sender"});

  // The same setup and a fresh read: nothing to announce, nothing read.
  clock.advance(3s);
  // This is 3000 ms after the last read, inside the one-minute hold the observation keeps, so no
  // read happens and nothing is announced.
  tracker().refreshSetup();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(events, std::vector<std::string>{"sender"});

  probed.signedIn = false;
  // A changed probe result is announced as a setup change. The read is still held off, so no
  // sender event follows.
  tracker().refreshSetup();
  EXPECT_EQ(tracker().messagesSetup().signedIn, std::optional<bool>(false));
  EXPECT_EQ(events, (std::vector<std::string>{"sender", "setup"}));

  // The first clear empties a non-empty observation and announces it. The second finds it already
  // empty and emits nothing, giving one extra event.
  tracker().clearSenderObservation();
  tracker().clearSenderObservation();
  EXPECT_EQ(tracker().senderObservation(), SettingsSenderObservation());
  EXPECT_EQ(events, (std::vector<std::string>{"sender", "setup", "sender"}));
}

// A forced sender refresh reads Settings even though `start` did not. It saves the address with
// the read's stamp, kT0 + 5000, into messages-setup.json. It writes support-context.json exactly
// from the platform's build and OS version.
TEST_F(MessagesSetupTrackerTest, ARefreshedSenderGoesIntoTheFilesWithTheBundlesValues) {
  tracker().start();
  clock.advance(5s);
  tracker().refreshSender();
  EXPECT_EQ(reads, 1);
  const tidewick::Json snapshot = tidewick::Json::parse(readFile(folder() / "messages-setup.json"));
  EXPECT_EQ(snapshot.at("checkedAt"), kT0 + 5000);
  EXPECT_EQ(snapshot.at("sendingIdentity"),
            tidewick::Json::parse(R"({"address":"me@icloud.com","source":"messages-settings","checkedAt":)" +
                                  std::to_string(kT0 + 5000) + "}"));
  EXPECT_EQ(readFile(folder() / "support-context.json"), R"({"build":"512","osVersion":"14.6.1"})");
  EXPECT_TRUE(failures.empty());
}

TEST_F(MessagesSetupTrackerTest, EveryFailedSaveTellsItsOwnerOnce) {
  // A file where the folder belongs: nothing can be written.
  std::ofstream(folder()) << "x";
  tracker().start();
  // `start` already attempts a save, so one failure is reported before any refresh.
  EXPECT_EQ(failures, std::vector<QString>{kSaveFailed});
  settingsSender = Failure{Failure::Kind::permission};
  // A read that returns a Failure still leads to a save attempt, and that second failed save is
  // reported once more.
  tracker().refreshSender();
  EXPECT_EQ(failures, (std::vector<QString>{kSaveFailed, kSaveFailed}));

  // With the blocking file gone, an explicit save creates the folder and both files and reports no
  // new failure.
  fs::remove(folder());
  tracker().saveMessagesSetupSnapshot();
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(folder() / "messages-setup.json"));
  EXPECT_TRUE(fs::is_regular_file(folder() / "support-context.json"));
}

}  // namespace
