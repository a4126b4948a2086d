/*
 * Tests FileDiskReadProbe::readStart, which returns the first bytes of a file together with an
 * error number, on files of different sizes, a missing path, a folder, and a file with no
 * permission bits. The last case runs in a forked child, so its result comes back as the exit
 * status.
 */
#include "app/platform/disk_read_probe.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <string>

#include "testing/process.hpp"

namespace {

QString write(const std::filesystem::path& path, const QByteArray& contents) {
  QFile file(QString::fromStdString(path.string()));
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(contents);
  return file.fileName();
}

}  // namespace

TEST(FileDiskReadProbe, ReadsAtMostTheBytesAskedForAndReportsTheErrorNumber) {
  testkit::TempDir temp;
  // The length is given explicitly so the trailing NUL is part of the 16-byte header.
  const QByteArray header("SQLite format 3\0", 16);
  struct Case {
    const char* what;
    QString path;
    platform::DiskRead expected;
  };
  // The database is 16 + 4096 bytes, and a read of 16 is expected to return only the header; the
  // short file returns all 6 bytes it has.
  const Case cases[] = {
      {"a database", write(temp.path() / "chat.db", header + QByteArray(4096, 'x')), {0, header}},
      {"a short file", write(temp.path() / "short", "SQLite"), {0, "SQLite"}},
      {"an empty file", write(temp.path() / "empty", ""), {0, ""}},
      {"a missing file", QString::fromStdString((temp.path() / "missing").string()), {ENOENT, ""}},
      {"a folder", QString::fromStdString(temp.path().string()), {EISDIR, ""}},
  };
  const platform::FileDiskReadProbe probe;
  for (const Case& c : cases) {
    const platform::DiskRead read = probe.readStart(c.path, 16);
    EXPECT_EQ(read.error, c.expected.error) << c.what;
    EXPECT_EQ(read.bytes, c.expected.bytes) << c.what;
  }
}

TEST(FileDiskReadProbe, ARefusedOpenIsEacces) {
  testkit::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const QString path = write(temp.path() / "chat.db", "SQLite format 3");
  ::chmod(path.toLocal8Bit().constData(), 0);
  // Root reads anything: the probe runs in a child that gave up root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes 200 (root not given up) and 201 (bytes were read) are kept apart from EACCES, so
    // either failure shows as a wrong status.
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                            ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(200);
    }
    const platform::DiskRead read = platform::FileDiskReadProbe().readStart(path, 16);
    ::_exit(read.bytes.isEmpty() ? read.error : 201);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EACCES);
}
