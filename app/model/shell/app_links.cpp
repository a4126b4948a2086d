#include "app/model/shell/app_links.hpp"

std::optional<QUrl> launchURL(const QStringList& arguments) {
  const qsizetype flag = arguments.indexOf(QStringLiteral("--url"));
  if (flag < 0 || flag + 1 >= arguments.size()) return std::nullopt;
  const QUrl given(arguments[flag + 1], QUrl::StrictMode);
  if (!given.isValid() || given.isEmpty()) return std::nullopt;
  // A later start hands the link over as its encoded form, which QUrl does not
  // keep exactly (noncharacters become replacement characters): the first
  // start takes that form too, so a link acts the same either way.
  const QUrl url = QUrl::fromEncoded(given.toEncoded(), QUrl::StrictMode);
  if (!url.isValid() || url.isEmpty()) return std::nullopt;
  return url;
}

bool isReviewLink(const QUrl& url) {
  if (url.scheme().toLower() != QStringLiteral("tidewick")) return false;
  return url.host().toLower() == QStringLiteral("review") || url.path().toLower() == QStringLiteral("/review");
}
