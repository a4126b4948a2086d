// The file-system seam: the Linux back end's answers on real files, and the
// models' handling of the failures a fake file system gives them.
#include "app/platform/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/model/messages_setup/messages_setup.hpp"
#include "app/model/settings/conversation_sync_settings.hpp"
#include "app/model/support/help_and_support.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_file_system.hpp"
#include "app/platform/fakes/fake_mail_composer.hpp"
#include "app/platform/fakes/fake_workspace.hpp"
#include "app/tests/helpers/messages_files.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FileType;

// Converts a std::filesystem path to the QString the platform API takes, through its native string
// form.
QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// gtest builds a new fixture for each test, so every test starts from the same tree in a fresh
// temporary directory: a three-byte file, an empty file, a folder holding one file, a symlink to
// the file, a symlink to a name that is never created, and a FIFO.
class LinuxFileSystemTest : public ::testing::Test {
 protected:
  // "dangling" points at "gone", which nothing creates, so following it fails with ENOENT. The
  // FIFO's result is checked with EXPECT, so a failure there is recorded without ending the
  // constructor.
  LinuxFileSystemTest() {
    messages_files::write(at("file"), "abc");
    messages_files::write(at("empty"), "");
    fs::create_directory(at("folder"));
    messages_files::write(at("folder/inside"), "x");
    fs::create_symlink(at("file"), at("link"));
    fs::create_symlink(at("gone"), at("dangling"));
    EXPECT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  }

  // Joins a name onto the temporary root, including names with a subfolder such as
  // "folder/inside"; the name need not exist.
  fs::path at(const char* name) const { return root_.path() / name; }

  // Declared before the file system object, so the directory is made first and removed last.
  testkit::TempDir root_;
  platform::LinuxFileSystem files;
};

// Each row is read with readRegularFile, capped at 2 bytes and with no skip predicate. The test
// then compares the errno, the reported type and the bytes. A folder or a FIFO gives error 0 with
// a status and no bytes: a file that is not regular shows up in its type, not in an error.
TEST_F(LinuxFileSystemTest, ReadsKeepTheSystemsErrorAndTellWhatStandsThere) {
  // Per row: error is readRegularFile's errno, type is empty when no status comes back, bytes is
  // empty when nothing is read, and wholeError is readFile's errno, with -1 meaning readFile is
  // not called.
  const struct {
    const char* name;
    int error;
    std::optional<FileType> type;
    std::optional<QByteArray> bytes;  // none: not read
    int wholeError;                   // of readFile
  } rows[] = {
      {"file", 0, FileType::regular, "abc", 0},
      {"empty", 0, FileType::regular, "", 0},
      {"link", 0, FileType::regular, "abc", 0},
      {"folder", 0, FileType::directory, std::nullopt, EISDIR},
      {"pipe", 0, FileType::other, std::nullopt, -1},
      {"dangling", ENOENT, std::nullopt, std::nullopt, ENOENT},
      {"missing", ENOENT, std::nullopt, std::nullopt, ENOENT},
  };
  for (const auto& row : rows) {
    // The 2-byte cap is why expected bytes go through left(2): "abc" becomes "ab", and "" stays
    // "".
    const platform::FileRead read = files.readRegularFile(q(at(row.name)), 2, {});
    EXPECT_EQ(read.error, row.error) << row.name;
    // Turning the status into an optional type lets one comparison cover both "no status" and a
    // wrong type.
    EXPECT_EQ(read.status ? std::optional(read.status->type) : std::nullopt, row.type) << row.name;
    EXPECT_EQ(read.bytes, row.bytes ? std::optional(row.bytes->left(2)) : std::nullopt) << row.name;
    // readFile opens a FIFO the blocking way: it is never asked for one.
    if (row.wholeError >= 0) {
      // Only rows with wholeError of 0 or more call readFile, so the pipe row (-1) is skipped.
      EXPECT_EQ(files.readFile(q(at(row.name))).error, row.wholeError) << row.name;
    }
  }
  // readFile takes no cap here and returns all three bytes, unlike the 2-byte reads above.
  EXPECT_EQ(files.readFile(q(at("file"))).bytes, "abc");

  // A file the caller has already read keeps its status, without its bytes.
  const auto size = [](const platform::FileStatus& status) { return status.size == 3; };
  // The cap of 8 is larger than the file, so the missing bytes can come only from the predicate.
  const platform::FileRead skipped = files.readRegularFile(q(at("file")), 8, size);
  EXPECT_EQ(skipped.error, 0);
  EXPECT_EQ(skipped.bytes, std::nullopt);
  ASSERT_TRUE(skipped.status);
  EXPECT_EQ(skipped.status->size, 3);
}

// chmod 0 removes every permission bit. The lambda folds its checks into a 0/1 result, which is
// what the outer EXPECT compares. It needs EACCES from both reads and no status from
// readRegularFile, which shows the refusal happens at the open.
TEST_F(LinuxFileSystemTest, AFileTheUserMayNotReadIsRefusedAtItsOpen) {
  ASSERT_EQ(::chmod(at("file").c_str(), 0), 0);
  EXPECT_EQ(testkit::run_without_file_override([&] {
              const platform::FileRead read = files.readRegularFile(q(at("file")), 8, {});
              return read.error == EACCES && !read.status && files.readFile(q(at("file"))).error == EACCES ? 0 : 1;
            }),
            0);
}

// Each row's lambda returns an errno, with 0 for success. The table only builds the lambdas; they
// run in declaration order in the loop below.
TEST_F(LinuxFileSystemTest, ChangesGiveTheSystemsErrorNumber) {
  const struct {
    const char* what;
    std::function<int()> change;
    int error;
  } rows[] = {
      {"a new folder", [&] { return files.createFolder(q(at("made")), 0700); }, 0},
      {"a folder that is there", [&] { return files.createFolder(q(at("folder")), 0700); }, EEXIST},
      {"a folder without its parent", [&] { return files.createFolder(q(at("none/made")), 0700); }, ENOENT},
      {"folders with their parents", [&] { return files.createFolders(q(at("deep/er"))); }, 0},
      {"folders over a file", [&] { return files.createFolders(q(at("file"))); }, ENOTDIR},
      {"a new file", [&] { return files.createFile(q(at("new")), 0600); }, 0},
      {"a file that is there", [&] { return files.createFile(q(at("empty")), 0600); }, EEXIST},
      {"the mode of a missing file", [&] { return files.setMode(q(at("missing")), 0600); }, ENOENT},
      {"unlinking a folder", [&] { return files.removeFile(q(at("folder"))); }, EISDIR},
      {"unlinking a missing file", [&] { return files.removeFile(q(at("missing"))); }, ENOENT},
      {"a folder that holds a file", [&] { return files.removeFolder(q(at("folder"))); }, ENOTEMPTY},
      {"a link", [&] { return files.removeFile(q(at("link"))); }, 0},
  };
  // The checks after this rely on the rows' effects: "made" and "new" exist, "deep/er" exists, and
  // "link" is gone.
  for (const auto& row : rows) EXPECT_EQ(row.change(), row.error) << row.what;

  // The mode asked for, whatever the umask took away.
  const auto made = files.status(q(at("made")));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->type, FileType::directory);
  struct stat info {};
  ASSERT_EQ(::stat(at("new").c_str(), &info), 0);
  // Masking st_mode with 07777 drops the file-type bits, so only the permission and special bits
  // are compared.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // removeFile on "link" unlinked the symlink itself, so its target must still exist.
  EXPECT_TRUE(fs::exists(at("file"))) << "the link went, not its target";

  bool created = false;
  // Asking again for a path that already exists returns 0. The optional out flag reports that
  // nothing new was made.
  EXPECT_EQ(files.createFolders(q(at("deep/er")), &created), 0);
  EXPECT_FALSE(created) << "already there";
}

// status follows links unless its second argument is false. A dangling link gives nullopt when
// followed, but is still seen as a symlink when not followed.
TEST_F(LinuxFileSystemTest, StatusAndListingSeeLinksAsLinks) {
  EXPECT_EQ(files.status(q(at("link")))->type, FileType::regular);
  EXPECT_EQ(files.status(q(at("link")), false)->type, FileType::symlink);
  EXPECT_EQ(files.status(q(at("dangling"))), std::nullopt);
  EXPECT_EQ(files.status(q(at("dangling")), false)->type, FileType::symlink);

  // The listing does not follow links ("link" and "dangling" are both symlink). It does not
  // recurse ("inside" is absent), and it holds no "." or ".." entries.
  const auto entries = files.list(q(root_.path()));
  ASSERT_TRUE(entries);
  std::map<QString, FileType> types;
  // Keying a map by name makes the comparison independent of listing order.
  for (const platform::FolderEntry& entry : *entries) types[entry.name] = entry.status.type;
  EXPECT_EQ(types, (std::map<QString, FileType>{{QStringLiteral("dangling"), FileType::symlink},
                                                {QStringLiteral("empty"), FileType::regular},
                                                {QStringLiteral("file"), FileType::regular},
                                                {QStringLiteral("folder"), FileType::directory},
                                                {QStringLiteral("link"), FileType::symlink},
                                                {QStringLiteral("pipe"), FileType::other}}));
  // A missing path and a regular file both give nullopt, not an empty listing.
  EXPECT_EQ(files.list(q(at("missing"))), std::nullopt);
  EXPECT_EQ(files.list(q(at("file"))), std::nullopt);
}

// ---- The models on the fake ----

const QString kHome = QStringLiteral("/home/user");

// Each row gets a fresh fake file system holding the account store's folder. The account file is
// present or absent, and an errno may be injected at its read. EACCES and EPERM both map to one
// code, a missing file to another, and EIO to a third.
TEST(FileSystemSeam, AnAccountFileReadFailureReachesTheSetupAsBefore) {
  const QString file = q(MessagesDefaultSender::accountStoreURL(kHome.toStdString()));
  // The folder is the file's path up to its last '/'. It is always added, so only the file's
  // presence and its read failure change from row to row.
  const QString folder = file.left(file.lastIndexOf(QLatin1Char('/')));
  const struct {
    const char* name;
    int error;  // at the open; 0: none
    bool present;
    std::optional<QString> code;
  } rows[] = {
      {"readable", 0, true, std::nullopt},
      {"refused", EACCES, true, QStringLiteral("access_denied")},
      {"not permitted", EPERM, true, QStringLiteral("access_denied")},
      {"missing", 0, false, QStringLiteral("MSG-01")},
      {"failing", EIO, true, QStringLiteral("MSG-02")},
  };
  for (const auto& row : rows) {
    platform::FakeFileSystem files;
    files.addFolder(folder);
    if (row.present) {
      files.addFile(file, messages_files::binary(
                              messages_files::accountFile(messages_files::serviceSendingFrom("+14155550123"))));
    }
    // Makes the read step fail on this one path with the row's errno.
    if (row.error != 0) files.fail(platform::FakeFileSystem::Step::read, file, row.error);
    const MessagesSetupStatus status = MessagesSetup(files, kHome.toStdString()).probe();
    EXPECT_EQ(status.defaultSenderDiagnosticCode, row.code) << row.name;
    // A sender is expected exactly when no diagnostic code is.
    EXPECT_EQ(status.defaultSender, row.code ? std::nullopt : std::optional(QStringLiteral("+14155550123")))
        << row.name;
  }
}

// The fake starts with only /tmp, at mode 01777: writable by all, with the sticky bit.
class SupportReportFolderTest : public ::testing::Test {
 protected:
  SupportReportFolderTest() { files.addFolder(QStringLiteral("/tmp"), 01777); }

  // The error shown at once; "no answer yet" while the draft is with the mail program.
  std::optional<QString> compose() {
    // Two layers of optional: the outer one stays empty if the callback has not run, and the inner
    // one is the error the callback passed. value_or therefore returns the error, or nullopt after
    // a success reported at once, or the sentinel text if no answer came during the call.
    std::optional<std::optional<QString>> answer;
    // The lambda holds a reference to the local, so compose sees only what was delivered before it
    // returns.
    support.composeSupportEmail([&answer](std::optional<QString> error) { answer = std::move(error); });
    return answer.value_or(QStringLiteral("no answer yet"));
  }

  platform::FakeFileSystem files;
  platform::FakeClock clock;
  platform::FakeWorkspace workspace;
  platform::FakeMailComposer mail;
  // Declared last so the fakes it is handed are already constructed. The facts lambda supplies
  // default-constructed SupportFacts.
  HelpAndSupport support{workspace, mail, clock, files, [] { return SupportFacts(); }};
};

TEST_F(SupportReportFolderTest, AFolderThatCannotBeMadeLeavesNoDraft) {
  // With folder creation under /tmp failing, the error comes back at once. No mail request is
  // made, and the fake still holds only /tmp.
  files.fail(platform::FakeFileSystem::Step::createFolder, QStringLiteral("/tmp"), EACCES);
  EXPECT_EQ(compose(), QStringLiteral("Tidewick couldn't create the diagnostics attachment."));
  EXPECT_TRUE(mail.requests.empty());
  EXPECT_EQ(files.nodes.size(), 1u) << "only the temporary folder";
}

TEST_F(SupportReportFolderTest, AReportThatCannotBeWrittenTakesItsFolderAlong) {
  // Here the folder is made but the write fails with ENOSPC. The node count back at 1 shows the
  // folder was removed again.
  files.fail(platform::FakeFileSystem::Step::write, QStringLiteral("/tmp"), ENOSPC);
  EXPECT_EQ(compose(), QStringLiteral("Tidewick couldn't create the diagnostics attachment."));
  EXPECT_TRUE(mail.requests.empty());
  EXPECT_EQ(files.nodes.size(), 1u) << "the new folder is gone";
}

TEST_F(SupportReportFolderTest, TheReportGoesIntoAPrivateFolderOfItsOwn) {
  // On success, no answer arrives during the call and exactly one mail request carries the report
  // path. Its parent folder must be a 0700 directory, and the report a nonempty 0600 file.
  EXPECT_EQ(compose(), QStringLiteral("no answer yet"));
  ASSERT_EQ(mail.requests.size(), 1u);
  const QString report = mail.requests[0].draft.attachment;
  const QString folder = report.left(report.lastIndexOf(QLatin1Char('/')));
  ASSERT_TRUE(files.exists(folder));
  EXPECT_EQ(files.nodes[folder].type, FileType::directory);
  EXPECT_EQ(files.nodes[folder].mode, 0700u);
  EXPECT_EQ(files.nodes[report].mode, 0600u);
  EXPECT_FALSE(files.nodes[report].bytes.isEmpty());
}

// The file mode follows the Umask line of the fake's process status, worked as 0666 with the umask
// bits cleared: 0022 gives 0644, 0077 gives 0600, and 0002 gives 0664. The first row puts a State
// line after Umask, so other lines must not disturb the parse. Each row also checks that reading
// back returns the same settings.
TEST(FileSystemSeam, SyncSettingsGetTheModeThatTheProcesssUmaskGives) {
  const QString file = kHome + QStringLiteral("/.tidewick/conversation-sync.json");
  const ConversationSyncSettings settings{QStringLiteral("loc_1"), ConversationSyncMode::both, 1, std::nullopt};
  const struct {
    const char* status;
    mode_t mode;
  } rows[] = {
      {"Name:\tTidewick\nUmask:\t0022\nState:\tR\n", 0644},
      {"Name:\tTidewick\nUmask:\t0077\n", 0600},
      {"Name:\tTidewick\nUmask:\t0002\n", 0664},
  };
  for (const auto& row : rows) {
    platform::FakeFileSystem files;
    files.addFolder(kHome + QStringLiteral("/.tidewick"));
    files.processStatus = row.status;
    writeConversationSyncSettings(files, file.toStdString(), settings);
    EXPECT_EQ(files.nodes[file].mode, row.mode) << row.status;
    EXPECT_EQ(readConversationSyncSettings(files, file.toStdString()), settings) << row.status;
  }
}

}  // namespace
