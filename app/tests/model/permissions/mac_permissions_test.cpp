/*
 * Tests the macOS permission model: each permission's display name and privacy-page anchor, how
 * checkDiskRead sorts a database file into readable, denied or unavailable, and how MacPermissions
 * derives granted, next, ready and a transport start or stop from its three parts. checkDiskRead
 * runs both through the real file probe, over files in a temporary directory, and through the fake
 * probe, which returns a chosen errno. The walkthrough test makes its calls in sequence, because
 * each answer depends on the earlier ones.
 */
#include "app/model/permissions/mac_permissions.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/fakes/fake_disk_read_probe.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;

// The explicit length of 16 keeps the trailing zero byte, which the literal alone would drop,
// leaving 15 bytes.
const std::string kHeader("SQLite format 3\0", 16);

TEST(MacPermission, DisplayNamesAndPanes) {
  const std::vector<std::tuple<MacPermission, QString, QString>> table = {
      {MacPermission::disk, QStringLiteral("Full Disk Access"), QStringLiteral("Privacy_AllFiles")},
      {MacPermission::automation, QStringLiteral("Messages Automation"), QStringLiteral("Privacy_Automation")},
      {MacPermission::accessibility, QStringLiteral("Accessibility"), QStringLiteral("Privacy_Accessibility")},
  };
  for (const auto& [permission, name, anchor] : table) {
    EXPECT_EQ(toRaw(permission), name);
    EXPECT_EQ(fromRaw<MacPermission>(name), permission);
    EXPECT_EQ(pane(permission), anchor);
  }
  // fromRaw matches whole names exactly: a lowercased name or the bare word Automation gives no
  // value.
  EXPECT_FALSE(fromRaw<MacPermission>(u"full disk access"));
  EXPECT_FALSE(fromRaw<MacPermission>(u"Automation"));
}

TEST(DiskReadStatus, FileStartsDecideReadable) {
  testkit::TempDir dir;
  // Only the first 16 bytes decide. Extra data after them is fine, but an X instead of the zero
  // byte, the 15 bytes without it, or an empty file is unavailable, not denied.
  const struct {
    const char* name;
    std::string bytes;
    DiskReadStatus status;
  } cases[] = {
      {"header and more", kHeader + "page data", DiskReadStatus::readable},
      {"header alone", kHeader, DiskReadStatus::readable},
      {"other 16th byte", std::string("SQLite format 3X"), DiskReadStatus::unavailable},
      {"short", std::string("SQLite format 3"), DiskReadStatus::unavailable},
      {"empty", std::string(), DiskReadStatus::unavailable},
  };
  const platform::FileDiskReadProbe probe;
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_EQ(checkDiskRead(probe, QString::fromStdString(file.string())), c.status) << c.name;
  }
  // A missing file and a directory are not refusals, so both stay unavailable.
  EXPECT_EQ(checkDiskRead(probe, QString::fromStdString((dir.path() / "missing").string())),
            DiskReadStatus::unavailable);
  EXPECT_EQ(checkDiskRead(probe, QString::fromStdString(dir.path().string())), DiskReadStatus::unavailable);
}

TEST(DiskReadStatus, ARefusedReadIsDenied) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "chat.db";
  std::ofstream(file, std::ios::binary) << kHeader;
  ::chmod(file.c_str(), 0);
  // Root reads anything: the probe runs as an unprivileged user, so the
  // refusal comes from the system, as it does without Full Disk Access.
  const pid_t child = ::fork();
  // The child keeps the change of user out of the test process, which would otherwise lose root
  // for every later test.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go first because a process that has left root can no longer change them; any failure
    // exits with 100 instead of probing as root.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(100);
    }
    const platform::FileDiskReadProbe probe;
    ::_exit(static_cast<int>(checkDiskRead(probe, QString::fromStdString(file.string()))));
  }
  // The child's status comes back as its exit code, which is compared with the integer value of
  // denied.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(DiskReadStatus::denied));

  // EACCES and EPERM both mean denied, while another errno such as EIO leaves the file
  // unavailable.
  for (const int error : {EACCES, EPERM}) {
    platform::FakeDiskReadProbe refusing;
    refusing.files[QStringLiteral("/db")] = {error, {}};
    EXPECT_EQ(checkDiskRead(refusing, QStringLiteral("/db")), DiskReadStatus::denied) << error;
  }
  platform::FakeDiskReadProbe failing;
  failing.files[QStringLiteral("/db")] = {EIO, {}};
  EXPECT_EQ(checkDiskRead(failing, QStringLiteral("/db")), DiskReadStatus::unavailable);
}

// The third member is the Accessibility grant; next puts disk ahead of the others and gives
// nothing once ready.
TEST(MacPermissions, GrantedNextAndReady) {
  const MacPermissions consent{DiskReadStatus::readable, MessagesAutomation::needsConsent, true};
  EXPECT_FALSE(consent.granted(MacPermission::automation));
  EXPECT_EQ(consent.next(), MacPermission::automation);
  EXPECT_FALSE(consent.ready());

  const MacPermissions denied{DiskReadStatus::denied, MessagesAutomation::allowed, false};
  EXPECT_EQ(denied.next(), MacPermission::disk);

  const MacPermissions ready{DiskReadStatus::readable, MessagesAutomation::allowed, true};
  EXPECT_TRUE(ready.ready());
  EXPECT_FALSE(ready.next());

  for (const auto state : {MessagesAutomation::notChecked, MessagesAutomation::denied,
                           MessagesAutomation::messagesClosed, MessagesAutomation::unavailable}) {
    EXPECT_FALSE((MacPermissions{DiskReadStatus::readable, state, true}.ready())) << toRaw(state).toStdString();
  }
  EXPECT_EQ((MacPermissions{DiskReadStatus::unavailable, MessagesAutomation::allowed, true}.next()),
            MacPermission::disk);
  EXPECT_EQ((MacPermissions{DiskReadStatus::readable, MessagesAutomation::allowed, false}.next()),
            MacPermission::accessibility);
}

// updateTransport acts only when supervised disagrees with ready: ready and unsupervised starts,
// missing and supervised stops, and the agreeing cases run nothing.
TEST(MacPermissions, UpdateTransportRunsAtMostOneAction) {
  const MacPermissions ready{DiskReadStatus::readable, MessagesAutomation::allowed, true};
  const MacPermissions missing{DiskReadStatus::denied, MessagesAutomation::allowed, true};
  const struct {
    MacPermissions permissions;
    bool supervised;
    const char* expected;
  } cases[] = {
      {ready, false, "start"},
      {ready, true, ""},
      {missing, true, "stop"},
      {missing, false, ""},
  };
  for (const auto& c : cases) {
    std::string ran;
    c.permissions.updateTransport(
        c.supervised, [&] { ran += "start"; }, [&] { ran += "stop"; });
    EXPECT_EQ(ran, c.expected) << c.supervised;
  }
}

// true comes once per stretch of paired calls with missing permissions; a ready call or an
// unpaired one ends the stretch, so the next missing call while paired answers true again.
TEST(PermissionWalkthroughPresentation, OncePerStretchOfMissingPermissions) {
  const MacPermissions ready{DiskReadStatus::readable, MessagesAutomation::allowed, true};
  const MacPermissions missing{DiskReadStatus::readable, MessagesAutomation::needsConsent, true};
  PermissionWalkthroughPresentation presentation;
  EXPECT_TRUE(presentation.shouldPresent(true, missing));
  EXPECT_FALSE(presentation.shouldPresent(true, missing));
  EXPECT_FALSE(presentation.shouldPresent(true, missing));
  EXPECT_FALSE(presentation.shouldPresent(true, ready));
  EXPECT_TRUE(presentation.shouldPresent(true, missing));
  EXPECT_FALSE(presentation.shouldPresent(false, missing));  // unpaired resets too
  EXPECT_TRUE(presentation.shouldPresent(true, missing));
}

}  // namespace
