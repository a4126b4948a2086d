// Which start argument carries the app's link, and where each link goes.
#include "app/model/shell/app_links.hpp"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/tests/helpers/qstring_printer.hpp"

TEST(LaunchURL, OnlyTheFirstUrlFlagWithAParsableNextArgumentCounts) {
  struct Case {
    QStringList arguments;
    std::optional<QString> url;
  };
  const QString program = QStringLiteral("/opt/Tidewick.app/Contents/MacOS/Tidewick");
  const Case cases[] = {
      {{program}, std::nullopt},
      {{program, QStringLiteral("--url"), QStringLiteral("tidewick://review")}, QStringLiteral("tidewick://review")},
      {{program, QStringLiteral("--url")}, std::nullopt},
      {{program, QStringLiteral("--url"), QStringLiteral("tidewick://review"), QStringLiteral("--url"),
        QStringLiteral("tidewick://pair?code=1")},
       QStringLiteral("tidewick://review")},
      // The first flag's value does not parse: nothing, even with a later flag.
      {{program, QStringLiteral("--url"), QStringLiteral("http://[bad"), QStringLiteral("--url"),
        QStringLiteral("tidewick://review")},
       std::nullopt},
      {{program, QStringLiteral("--URL"), QStringLiteral("tidewick://review")}, std::nullopt},
      {{program, QStringLiteral("--url"), QString()}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<QUrl> url = launchURL(c.arguments);
    const std::string arguments = c.arguments.join(u' ').toStdString();
    ASSERT_EQ(url.has_value(), c.url.has_value()) << arguments;
    if (url) {
      EXPECT_EQ(url->toString(), *c.url) << arguments;
    }
  }
}

// A later start hands its link to the running app as the URL's encoded line,
// which the running app parses back: the link must read the same either way.
TEST(LaunchURL, ReadsAsTheLinkALaterStartHandsOver) {
  const QString program = QStringLiteral("/opt/Tidewick.app/Contents/MacOS/Tidewick");
  const char* const links[] = {
      "tidewick://pair?code=482913",
      "tidewick://pair?code=caf\xC3\xA9&cloud=https%3A%2F%2Fcloud.tidewick.app",
      // Noncharacters, which QUrl's encoding does not carry as they are.
      "tidewick://pair?code=A\xF0\xBF\xBF\xBF"
      "B",
      "tidewick://pair?code=\xEF\xBF\xBF"
      "1",
      "tidewick://pair?code=\xF4\x8F\xBF\xBE&cloud=https%3A%2F%2Fcloud.tidewick.app",
  };
  for (const char* link : links) {
    const std::optional<QUrl> url = launchURL({program, QStringLiteral("--url"), QString::fromUtf8(link)});
    ASSERT_TRUE(url.has_value()) << link;
    const QUrl handedOver = QUrl::fromEncoded(url->toEncoded(), QUrl::StrictMode);
    for (const QString& item : {QStringLiteral("code"), QStringLiteral("cloud")}) {
      EXPECT_EQ(QUrlQuery(handedOver).queryItemValue(item, QUrl::FullyDecoded),
                QUrlQuery(*url).queryItemValue(item, QUrl::FullyDecoded))
          << link << " " << item.toStdString();
    }
  }
}

TEST(ReviewLink, HostOrPathReviewInAnyCaseOfTheAppsScheme) {
  struct Case {
    const char* url;
    bool review;
  };
  const Case cases[] = {
      {"tidewick://review", true},
      {"TIDEWICK://Review", true},
      {"tidewick:///review", true},
      {"tidewick://anything/review", true},
      {"tidewick://review/more", true},
      {"tidewick://anything/REVIEW", true},
      {"tidewick://anything/reviews", false},
      {"tidewick://pair?code=ABC", false},
      {"https://review/review", false},
      {"review", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isReviewLink(QUrl(QString::fromUtf8(c.url))), c.review) << c.url;
}
