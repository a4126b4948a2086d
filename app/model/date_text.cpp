/*
 * Formats milliseconds since the Unix epoch as UTC text with a fixed offset.
 */
#include "app/model/date_text.hpp"

#include <QDateTime>
#include <QTimeZone>

QString utcDateText(std::int64_t msSince1970) {
  // Milliseconds are dropped: 1500 gives "1970-01-01 00:00:01 +0000".
  return QDateTime::fromMSecsSinceEpoch(msSince1970, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
         QStringLiteral(" +0000");
}
