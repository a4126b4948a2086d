/*
 * Tests turning a kernel release string into a three-number version. Leading dot-separated digits
 * are read, and missing parts become zero. Anything from the first other character on is dropped,
 * and a number too large for 32 bits reads as zero. A second test checks the live value against
 * uname().
 */
#include "app/platform/os_version.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <QRegularExpression>

#include "app/tests/helpers/qstring_printer.hpp"

TEST(OsVersion, ThreeNumbersFromTheReleaseText) {
  struct Case {
    std::string_view release;
    const char* version;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"6.8", "6.8.0"},
      {"6.8-rc1", "6.8.0"},
      {"7", "7.0.0"},
      {"6.", "6.0.0"},
      {"4.19.0+", "4.19.0"},
      {"", "0.0.0"},
      {"generic", "0.0.0"},
      {"-6.1.0", "0.0.0"},
      {"99999999999.2.3", "0.2.3"},  // beyond 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::osVersionFromRelease(c.release), QString::fromLatin1(c.version)) << c.release;
  }
}

TEST(OsVersion, IsTheRunningKernelsRelease) {
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  const QString version = platform::osVersion();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A\\d+\\.\\d+\\.\\d+\\z")).match(version).hasMatch())
      << version.toStdString();
  // Only the first two numbers are compared, since a release such as "6.8-rc1" has no third number
  // and gives 6.8.0, which is not a prefix of it.
  EXPECT_TRUE(QString::fromLatin1(name.release).startsWith(version.section(QLatin1Char('.'), 0, 1))) << name.release;
}
