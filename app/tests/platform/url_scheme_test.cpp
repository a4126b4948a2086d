// The desktop entry that makes the app the handler of its links.
#include "app/platform/url_scheme_linux.hpp"

#include <gtest/gtest.h>

#include <QFile>

#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

// Each case registers into a fresh temporary data folder and reads back the entry file under
// applications/. The plain path appears bare in Exec. The path with a space and a percent sign is
// wrapped in double quotes, and its percent is doubled. The trailing --url %u is the same in both.
TEST(UrlScheme, TheEntryHandsLinksToTheProgramQuotedWhereNeeded) {
  struct Case {
    QString program;
    QString exec;
  };
  const Case cases[] = {
      {QStringLiteral("/opt/Tidewick.app/Contents/MacOS/Tidewick"),
       QStringLiteral("Exec=/opt/Tidewick.app/Contents/MacOS/Tidewick --url %u")},
      {QStringLiteral("/home/a b/100%/Tidewick"), QStringLiteral("Exec=\"/home/a b/100%%/Tidewick\" --url %u")},
  };
  for (const Case& c : cases) {
    testkit::TempDir data;
    const QString folder = QString::fromStdString(data.path().string());
    ASSERT_TRUE(platform::registerUrlSchemeHandler(c.program, folder));
    QFile entry(folder + QStringLiteral("/applications/com.corviworks.tidewick.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(u'\n' + c.exec + u'\n')) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nMimeType=x-scheme-handler/tidewick;\n"))) << text.toStdString();
  }
}

// A plain file stands where the data folder should be, so nothing can be created beneath it and
// registration must return false.
TEST(UrlScheme, AFolderThatCannotBeMadeIsAFailure) {
  testkit::TempDir data;
  QFile blocker(QString::fromStdString((data.path() / "file").string()));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(platform::registerUrlSchemeHandler(QStringLiteral("/bin/true"), blocker.fileName()));
}
