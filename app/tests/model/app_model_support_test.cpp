// Help & Support: the help links, and the support e-mail with its report,
// written into a temporary directory of each test's own and handed to
// xdg-email's recording stand-in (or to the fake composer).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/platform/mail_composer_linux.hpp"
#include "app/platform/os_version.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;
using platform::PlistValue;

// Returned both when the mail program exits with a failure and when it cannot be run at all.
const QString kNoMailProgram = QStringLiteral("Set up Apple Mail to send the diagnostics attachment.");
// Returned when the report cannot be written, for example when the temporary directory is missing.
const QString kNoAttachment = QStringLiteral("Tidewick couldn't create the diagnostics attachment.");
const std::string kBody =
    "Describe what happened:\n\nTidewick Diagnostics.txt includes your sender, CRM profile if connected, settings and "
    "recorded error codes. You can review or remove the attachment before sending.";
constexpr std::int64_t kNow = platform::FakeClock::kStart;  // 2023-11-14 22:13:20 UTC
constexpr std::int64_t kHourMs = 60 * 60 * 1000;

// Updater history stored as plist XML under AutoUpdate::historyKey: lastCheck and lastBlock each
// carry at, trigger, outcome and, for lastBlock, targetBuild; the UpdaterCheck values in the
// paired test mirror these two entries.
const QByteArray kHistoryXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>automatic</key><true/>
<key>lastCheck</key><dict><key>at</key><integer>1700000000000</integer><key>trigger</key><string>daily</string>
<key>outcome</key><string>current</string></dict>
<key>lastBlock</key><dict><key>at</key><integer>1690000000000</integer><key>trigger</key><string>menu</string>
<key>outcome</key><string>signature_failed</string><key>targetBuild</key><string>150</string></dict>
</dict></plist>
)";

// The report folder's name must be an uppercase-hex UUID in 8-4-4-4-12 form; \A and \z anchor the
// match to the whole name.
const QRegularExpression kFolderName(
    QStringLiteral("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"));

// Sorted, so comparisons against expected vectors don't depend on directory order.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// Uses lstat, so a symlink's own mode is checked; a failed call is recorded as a test failure and
// then returns 0 from the zeroed struct.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the time a file or folder was last modified, in ms since 1970.
void setModified(const fs::path& path, std::int64_t ms) {
  // Splits ms into seconds and nanoseconds, so 1500 becomes {1, 500000000}; access and
  // modification times are set alike, and a symlink itself is changed rather than its target.
  const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> nulSeparated(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '\0');) parts.push_back(part);
  return parts;
}

class AppModelSupportTest : public AppModelFixture {
 protected:
  // Creates the directory TMPDIR points at, writes the bundle's Info.plist, and makes the fake
  // composer answer on its own.
  AppModelSupportTest() {
    fs::create_directories(temporary());
    writeFile(fs::path(bundle().toStdString()) / "Contents/Info.plist", kInfoPlist);
    mail.autoAnswer = true;
  }

  fs::path temporary() const { return scratch_.path() / "tmp"; }
  fs::path ran() const { return scratch_.path() / "ran"; }

  // xdg-email's stand-in: records its arguments and the attachment as it
  // found it, then exits with `status`.
  void useStandIn(int status) {
    fs::create_directories(ran());
    const fs::path program = scratch_.path() / "xdg-email";
    std::ofstream(program, std::ios::binary)
        << "#!/bin/sh\nprintf '%s\\0' \"$@\" >'" << (ran() / "args").string() << "'\n"
        << "while [ $# -gt 0 ]; do\n"
        << "  if [ \"$1\" = --attach ]; then cat \"$2\" >'" << (ran() / "attachment").string() << "'; fi\n"
        << "  shift\ndone\nexit " << status << "\n";
    // owner_all replaces the mode with rwx for the owner only, which makes the script executable.
    fs::permissions(program, fs::perms::owner_all);
    useProgram(program);
  }
  void useProgram(const fs::path& program) {
    // Points a real XdgMailComposer at `program` with a 30 s limit, in place of the fake.
    xdgEmail_ = std::make_unique<platform::XdgMailComposer>(nullptr, QString::fromStdString(program.string()), 30s);
  }
  // The fixture asks this for its composer: the xdg-email one once useStandIn or useProgram has
  // run, otherwise the fake.
  platform::MailComposer& mailComposer() override {
    if (xdgEmail_) return *xdgEmail_;
    return mail;
  }

  // Composes and waits for the answer.
  std::optional<QString> compose() {
    // The outer optional records whether the callback ran at all; the inner one holds the error,
    // or nullopt on success.
    std::optional<std::optional<QString>> answer;
    model().composeSupportEmail([&answer](std::optional<QString> error) { answer = std::move(error); });
    EXPECT_TRUE(spinUntil([&answer] { return answer.has_value(); })) << "no answer";
    // When no answer comes, the text "no answer" is returned, so an expected nullopt fails
    // visibly.
    return answer.value_or(QStringLiteral("no answer"));
  }
  // The report as the fake composer received it.
  QString composedReport() {
    // Returns an empty string unless exactly one new request with an attachment reached the fake
    // composer.
    const std::size_t before = mail.requests.size();
    EXPECT_EQ(compose(), std::nullopt);
    if (mail.requests.size() != before + 1 || !mail.requests.back().attached) return {};
    return QString::fromUtf8(*mail.requests.back().attached);
  }
  // The value of the report line that starts with `label`.
  QString line(const QString& label) {
    // Composes a fresh report on each call, so state set just before is reflected; when the label
    // is missing, a marker text is returned that no expectation equals.
    for (const QString& each : composedReport().split(QLatin1Char('\n'))) {
      if (each.startsWith(label)) return each.mid(label.size());
    }
    return QStringLiteral("(no line ") + label + QLatin1Char(')');
  }

  std::vector<fs::path> reportFolders() const { return entries(temporary()); }

 private:
  // Declared before tmpdir_, whose initializer uses scratch_.path(); members are built in this
  // order and destroyed in reverse, so TMPDIR is restored before the directory is removed.
  testkit::TempDir scratch_;
  testkit::ScopedEnv tmpdir_{"TMPDIR", (scratch_.path() / "tmp").string()};
  std::unique_ptr<platform::XdgMailComposer> xdgEmail_;
};

TEST_F(AppModelSupportTest, HelpLinksOpenTheSupportPageAtEachGuideSectionAndTheChangelog) {
  // The page links are built from cloudBase, which the model reads from this stored value.
  standardValues()[DeviceSession::kCloudBaseKey] = PlistValue{QStringLiteral("https://127.0.0.1:8443")};
  AppModel& app = start();
  ASSERT_EQ(app.cloudBase(), QStringLiteral("https://127.0.0.1:8443"));
  struct Case {
    std::optional<QString> section;
    QString url;
  };
  const Case cases[] = {
      {std::nullopt, QStringLiteral("https://127.0.0.1:8443/support")},
      {QStringLiteral("sending-channel"), QStringLiteral("https://127.0.0.1:8443/support#sending-channel")},
      {QStringLiteral("sms-forwarding"), QStringLiteral("https://127.0.0.1:8443/support#sms-forwarding")},
  };
  for (const Case& c : cases) {
    workspace.requests.clear();
    app.openSupportPage(c.section);
    ASSERT_EQ(workspace.requests.size(), 1u);
    EXPECT_EQ(workspace.requests[0].url.toString(QUrl::FullyEncoded), c.url);
    // Without a section, the link has no '#' at all, not even an empty fragment.
    EXPECT_EQ(workspace.requests[0].url.hasFragment(), c.section.has_value());
  }
  workspace.requests.clear();
  app.openChangelog();
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url.toString(QUrl::FullyEncoded), QStringLiteral("https://127.0.0.1:8443/changelog"));
}

TEST_F(AppModelSupportTest, APairedMacsReportIsWrittenAndHandedToXdgEmail) {
  // A stored token makes the Mac paired.
  keychainToken(kService, QStringLiteral("tok"));
  standardValues()[AutoUpdate::historyKey] = PlistValue{kHistoryXml};
  loginItem.isEnabled = true;
  // The 16-byte count keeps the trailing NUL of SQLite's file header; with it, "Messages database
  // readable" is true.
  writeFile(home() / "Library/Messages/chat.db", std::string("SQLite format 3\0", 16));
  accessibility.trusted = true;
  useStandIn(0);
  updater.setInstallsAutomatically(false);
  updater.start(QStringLiteral("https://cloud.example"));
  AppModel& app = start();
  access().setLastLocationId(QStringLiteral("loc1"));
  app.setConversationSyncMode(ConversationSyncMode::both);
  app.setCreatesMissingContacts(true);
  app.setKeepAwake(false);
  access().setAccountTexts(QStringLiteral("Harbor Dental"), QStringLiteral("Ana Ruiz"),
                           QStringLiteral("ana@harbor.example"));
  access().setMessagesAutomation(MessagesAutomation::needsConsent);
  MessagesSetupStatus setup;
  setup.signedIn = true;
  setup.iCloudOn = false;
  setup.defaultSender = QStringLiteral("+14155550123");
  access().setMessagesSetup(setup);
  // 119,000 ms old, under the 120,000 ms limit, so this read supplies the sender; kNow - 119 s
  // prints as 22:11:21.
  access().recordSenderRead(QStringLiteral("me@example.com"), kNow - 119'000);
  access().setUnreadable(2);
  access().setReceiptErrors(0);
  // The report shows each event's code, count, third field as "last", and active flag; kNow -
  // 60,000 prints as 22:12:20 and kNow - 3,600,000 as 21:13:20.
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{
      {QStringLiteral("send_unconfirmed"), kNow - 600'000, kNow - 60'000, 3, true, std::nullopt},
      {QStringLiteral("outbox_unavailable"), kNow - 7'200'000, kNow - 3'600'000, 1, false, kNow - 3'000'000}});

  ASSERT_EQ(compose(), std::nullopt);

  const auto folders = reportFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  EXPECT_TRUE(kFolderName.match(QString::fromStdString(folder.filename().string())).hasMatch()) << folder;
  // Each compose gets its own folder with mode 0700.
  EXPECT_EQ(modeOf(folder), 0700u);
  const fs::path report = folder / "Tidewick Diagnostics.txt";
  // The atomic write leaves no temporary file beside the report.
  EXPECT_EQ(entries(folder), std::vector<fs::path>{report});
  EXPECT_EQ(modeOf(report), 0600u);

  // Built to match kHistoryXml, so displayDate supplies the date text the model prints instead of
  // hard-coding its format.
  const UpdaterCheck check{1'700'000'000'000, QStringLiteral("daily"), QStringLiteral("current"), std::nullopt};
  const UpdaterCheck block{1'690'000'000'000, QStringLiteral("menu"), QStringLiteral("signature_failed"),
                           QStringLiteral("150")};
  // The full report: fixed line order, no trailing newline; "SMS on this Mac" is Unknown because
  // the setup leaves it unset.
  const std::string expected = "Tidewick 1.4.0 (140)\n" + platform::osDescription().toStdString() +
                               "\n"
                               "Messages database readable: true\n"
                               "Accessibility enabled: true\n"
                               "Messages Automation: needs_consent\n"
                               "CRM paired: true\n"
                               "CRM account: Harbor Dental\n"
                               "CRM user: Ana Ruiz\n"
                               "CRM email: ana@harbor.example\n"
                               "New conversations from: me@example.com\n"
                               "Messages signed in: true\n"
                               "Messages in iCloud: false\n"
                               "SMS on this Mac: Unknown\n"
                               "Conversation sync: Incoming or outgoing messages\n"
                               "Unreadable messages: 2\n"
                               "Unavailable message statuses: 0\n"
                               "Sync status available: true\n"
                               "Create missing contacts: true\n"
                               "Open at login: true\n"
                               "Keep Mac awake: false\n"
                               "Install updates automatically: false\n"
                               "Last update check: " +
                               check.displayDate().toStdString() +
                               " \u00B7 Up to date\n"
                               "Last blocked update: " +
                               block.displayDate().toStdString() +
                               " \u00B7 Verification failed\n"
                               "Messages account file: Selected sender read\n"
                               "Messages Settings: Selected sender read at 2023-11-14 22:11:21 +0000\n"
                               "Automatic diagnostics: Not sent yet\n"
                               "Crash reports: Not checked yet\n"
                               "Recent worker errors (codes only):\n"
                               "send_unconfirmed: 3 occurrence(s), last 2023-11-14 22:12:20 +0000, active: true\n"
                               "outbox_unavailable: 1 occurrence(s), last 2023-11-14 21:13:20 +0000, active: false";
  EXPECT_EQ(readFile(report), expected);
  // xdg-email read the same text, and got the subject, the body, the file and the address.
  EXPECT_EQ(readFile(ran() / "attachment"), expected);
  const std::vector<std::string> arguments = {"--subject",
                                              "Tidewick support",
                                              "--body",
                                              kBody,
                                              "--attach",
                                              report.string(),
                                              HelpAndSupport::emailAddress.toStdString()};
  // Order matters: subject, body, attachment path, and finally the address as the last bare
  // argument.
  EXPECT_EQ(nulSeparated(readFile(ran() / "args")), arguments);
  EXPECT_FALSE(HelpAndSupport::emailAddress.isEmpty());
}

// Without pairing, the CRM lines read Unavailable and the account settings read Not paired, while
// local counts such as unreadable messages are still reported.
TEST_F(AppModelSupportTest, AnUnpairedMacsReportSaysNotPairedButKeepsItsCounts) {
  useStandIn(0);
  AppModel& app = start();
  ASSERT_FALSE(app.paired());
  MessagesSetupStatus setup;
  setup.defaultSenderIssue = QStringLiteral("Messages isn\u2019t signed in");
  setup.defaultSenderDiagnosticCode = QStringLiteral("MSG-02");
  access().setMessagesSetup(setup);
  access().setUnreadable(3);
  // With sync counts unavailable, "Unavailable message statuses" becomes Unknown and "Sync status
  // available" false.
  access().setSyncCountsUnavailable(true);

  ASSERT_EQ(compose(), std::nullopt);
  const auto folders = reportFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path report = folders[0] / "Tidewick Diagnostics.txt";
  EXPECT_EQ(modeOf(folders[0]), 0700u);
  EXPECT_EQ(entries(folders[0]), std::vector<fs::path>{report});
  const std::string expected = "Tidewick 1.4.0 (140)\n" + platform::osDescription().toStdString() +
                               "\n"
                               "Messages database readable: false\n"
                               "Accessibility enabled: false\n"
                               "Messages Automation: " +
                               toRaw(app.messagesAutomation()).toStdString() +
                               "\n"
                               "CRM paired: false\n"
                               "CRM account: Unavailable\n"
                               "CRM user: Unavailable\n"
                               "CRM email: Unavailable\n"
                               "New conversations from: Unavailable\n"
                               "Messages signed in: Unknown\n"
                               "Messages in iCloud: Unknown\n"
                               "SMS on this Mac: Unknown\n"
                               "Conversation sync: Not paired\n"
                               "Unreadable messages: 3\n"
                               "Unavailable message statuses: Unknown\n"
                               "Sync status available: false\n"
                               "Create missing contacts: Not paired\n"
                               "Open at login: false\n"
                               "Keep Mac awake: true\n"
                               "Install updates automatically: true\n"
                               "Last update check: None recorded\n"
                               "Last blocked update: None recorded\n"
                               "Messages account file: Messages isn\u2019t signed in\n"
                               "Messages Settings: Not checked\n"
                               "Automatic diagnostics: Not sent yet\n"
                               "Crash reports: Not checked yet\n"
                               "Recent worker errors (codes only):\n"
                               "Error history unavailable";
  EXPECT_EQ(readFile(report), expected);
  EXPECT_EQ(readFile(ran() / "attachment"), expected);
}

TEST_F(AppModelSupportTest, WhenXdgEmailFailsNothingStaysBehind) {
  useStandIn(4);  // xdg-email: the mail program failed
  start();
  EXPECT_EQ(compose(), kNoMailProgram);
  // It had the report to attach; its folder went with the failure.
  EXPECT_TRUE(readFile(ran() / "attachment").starts_with("Tidewick 1.4.0 (140)\n"));
  // The report folder is deleted when xdg-email fails.
  EXPECT_TRUE(reportFolders().empty());
}

TEST_F(AppModelSupportTest, WithoutXdgEmailNothingStaysBehind) {
  // A program path that does not exist gives the same answer as a failing one.
  useProgram(ran() / "no-xdg-email-here");
  start();
  EXPECT_EQ(compose(), kNoMailProgram);
  EXPECT_TRUE(reportFolders().empty());
}

// The missing directory is not recreated, the answer is kNoAttachment, and the composer is never
// asked to open a draft.
TEST_F(AppModelSupportTest, AMissingTemporaryDirectoryIsNotCreatedAndNoMailOpens) {
  start();
  fs::remove_all(temporary());
  EXPECT_EQ(compose(), kNoAttachment);
  EXPECT_TRUE(mail.requests.empty());
  EXPECT_FALSE(fs::exists(temporary()));
}

// A draft still open in the mail program reads its attachment from its report
// folder for as long as the draft lives: the app removes none of them.
TEST_F(AppModelSupportTest, ReportFoldersOfEarlierCallsStay) {
  // A folder 48 hours old that the app did not create for this run; it must survive both composes.
  const fs::path earlier = temporary() / "0A1B2C3D-0000-4000-8000-000000000001";
  writeFile(earlier / "Tidewick Diagnostics.txt", "old");
  setModified(earlier, kNow - 48 * kHourMs);

  start();
  ASSERT_EQ(compose(), std::nullopt);
  const fs::path first = fs::path(mail.requests.back().draft.attachment.toStdString()).parent_path();
  // The second compose runs 48 hours later, when the first folder is as old as `earlier`.
  clock.setWallMs(kNow + 48 * kHourMs);
  ASSERT_EQ(compose(), std::nullopt);
  const fs::path second = fs::path(mail.requests.back().draft.attachment.toStdString()).parent_path();

  EXPECT_NE(first, second);
  for (const auto& folder : {earlier, first, second}) EXPECT_TRUE(fs::exists(folder / "Tidewick Diagnostics.txt"));
  // The pre-existing folder plus one for each compose.
  EXPECT_EQ(reportFolders().size(), 3u);
}

// A fresh successful Settings read wins; otherwise the account sender is shown, and phone numbers
// get display form ("+14155550123" and "14155550123" both become "+1 (415) 555-0123"). A read 1000
// ms in the future is ignored, so the account sender appears.
TEST_F(AppModelSupportTest, TheSenderIsAFreshSettingsReadElseTheAccountFilesInDisplayForm) {
  start();
  struct Case {
    std::optional<std::int64_t> readAt;  // a successful read of Messages Settings
    std::optional<QString> accountSender;
    QString expected;
  };
  const Case cases[] = {
      {kNow - 119'000, QStringLiteral("+14155550123"), QStringLiteral("me@example.com")},
      {kNow - 120'000, QStringLiteral("+14155550123"), QStringLiteral("+1 (415) 555-0123")},
      {kNow - 120'000, std::nullopt, QStringLiteral("Unavailable")},
      {kNow + 1'000, QStringLiteral("team@example.com"), QStringLiteral("team@example.com")},  // a read from the future
      {std::nullopt, QStringLiteral("14155550123"), QStringLiteral("+1 (415) 555-0123")},
      {std::nullopt, std::nullopt, QStringLiteral("Unavailable")},
  };
  for (const Case& c : cases) {
    // The observation is cleared each time so a read from the previous case doesn't carry over.
    access().setSenderObservation({});
    if (c.readAt) access().recordSenderRead(QStringLiteral("me@example.com"), *c.readAt);
    MessagesSetupStatus setup;
    setup.defaultSender = c.accountSender;
    access().setMessagesSetup(setup);
    EXPECT_EQ(line(QStringLiteral("New conversations from: ")), c.expected);
  }
}

TEST_F(AppModelSupportTest, TheMessagesSettingsAndAccountFileLines) {
  start();
  using Failure = MessagesSettingsSender::Failure;
  access().setSenderObservation({});
  // With no observation the line reads "Not checked"; a failure shows its own message(), and a
  // good read shows its time in UTC, so 1600000000000 prints as 2020-09-13 12:26:40 +0000.
  EXPECT_EQ(line(QStringLiteral("Messages Settings: ")), QStringLiteral("Not checked"));
  access().recordSenderRead(Failure{Failure::Kind::settingsTab}, kNow - 5'000);
  EXPECT_EQ(line(QStringLiteral("Messages Settings: ")), Failure{Failure::Kind::settingsTab}.message());
  access().recordSenderRead(QStringLiteral("me@example.com"), 1'600'000'000'000);
  EXPECT_EQ(line(QStringLiteral("Messages Settings: ")),
            QStringLiteral("Selected sender read at 2020-09-13 12:26:40 +0000"));

  struct Case {
    std::optional<QString> sender;
    std::optional<QString> issue;
    QString expected;
  };
  // An issue text overrides the sender; a sender alone reads "Selected sender read"; with neither,
  // the line reads "Unavailable".
  const Case cases[] = {
      {QStringLiteral("me@example.com"), std::nullopt, QStringLiteral("Selected sender read")},
      {QStringLiteral("me@example.com"), QStringLiteral("Couldn\u2019t read it"),
       QStringLiteral("Couldn\u2019t read it")},
      {std::nullopt, QStringLiteral("Couldn\u2019t read it"), QStringLiteral("Couldn\u2019t read it")},
      {std::nullopt, std::nullopt, QStringLiteral("Unavailable")},
  };
  for (const Case& c : cases) {
    MessagesSetupStatus setup;
    setup.defaultSender = c.sender;
    setup.defaultSenderIssue = c.issue;
    access().setMessagesSetup(setup);
    EXPECT_EQ(line(QStringLiteral("Messages account file: ")), c.expected);
  }
}

TEST_F(AppModelSupportTest, TheErrorHistoryFollowsTheLastLine) {
  start();
  const auto history = [this] {
    // Everything after the header, which is the report's last section.
    return composedReport().section(QStringLiteral("Recent worker errors (codes only):\n"), 1);
  };
  access().setDiagnosticEvents(std::nullopt);
  // No event list means the history is unavailable, while an empty list means no errors were
  // recorded.
  EXPECT_EQ(history(), QStringLiteral("Error history unavailable"));
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{});
  EXPECT_EQ(history(), QStringLiteral("No recorded worker errors"));
  // In the order the agent gave them, not sorted.
  access().setDiagnosticEvents(std::vector<DiagnosticEvent>{
      {QStringLiteral("outbox_unavailable"), 0, 1'600'000'000'000, 12, false, std::nullopt},
      {QStringLiteral("heartbeat_unavailable"), 0, 0, 1, true, std::nullopt}});
  // A last time of 0 prints as the epoch, 1970-01-01 00:00:00 +0000.
  EXPECT_EQ(history(), QStringLiteral("outbox_unavailable: 12 occurrence(s), last 2020-09-13 12:26:40 +0000, "
                                      "active: false\nheartbeat_unavailable: 1 occurrence(s), last 1970-01-01 "
                                      "00:00:00 +0000, active: true"));
}

// With nothing stored, both update lines read "None recorded"; stored bytes that are not a
// property list make both read "Unavailable".
TEST_F(AppModelSupportTest, UpdateLinesWithoutHistory) {
  struct Case {
    std::optional<PlistValue> stored;
    QString expected;
  };
  const Case cases[] = {
      {std::nullopt, QStringLiteral("None recorded")},
      {PlistValue{QByteArray("not a property list")}, QStringLiteral("Unavailable")},
  };
  for (const Case& c : cases) {
    // Clearing and restarting the updater each case keeps one case's history from reaching the
    // next.
    updater.clearDiagnostics();
    if (c.stored) standardValues()[AutoUpdate::historyKey] = *c.stored;
    updater.start(QStringLiteral("https://cloud.example"));
    start();
    EXPECT_EQ(line(QStringLiteral("Last update check: ")), c.expected);
    EXPECT_EQ(line(QStringLiteral("Last blocked update: ")), c.expected);
  }
}

}  // namespace
