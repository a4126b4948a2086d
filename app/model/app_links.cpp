/*
 * Reads the URL given after a --url argument and recognizes tidewick review links, ignoring case.
 */
#include "app/model/app_links.hpp"

std::optional<QUrl> launchURL(const QStringList& arguments) {
  const qsizetype flag = arguments.indexOf(QStringLiteral("--url"));
  // A --url with nothing after it yields none, just as a missing flag does.
  if (flag < 0 || flag + 1 >= arguments.size()) return std::nullopt;
  QUrl url(arguments[flag + 1], QUrl::StrictMode);
  if (!url.isValid() || url.isEmpty()) return std::nullopt;
  return url;
}

bool isReviewLink(const QUrl& url) {
  if (url.scheme().toLower() != QStringLiteral("tidewick")) return false;
  return url.host().toLower() == QStringLiteral("review") || url.path().toLower() == QStringLiteral("/review");
}
