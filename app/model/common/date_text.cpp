/*
 * Formats moments two ways. One is a fixed UTC text for reports. The other is a locale-aware short
 * form built from an ICU skeleton, with a Qt fallback when ICU offers no formatter.
 */
#include "app/model/common/date_text.hpp"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>

QString utcDateText(std::int64_t msSince1970) {
  // For example, 0 gives "1970-01-01 00:00:00 +0000".
  return QDateTime::fromMSecsSinceEpoch(msSince1970, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
         QStringLiteral(" +0000");
}

namespace {

icu::UnicodeString unicode(const QString& text) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
}

}  // namespace

QString shortMomentText(std::int64_t msSince1970, const QLocale& locale, const QTimeZone& zone) {
  // The locale's own pattern for these fields: "j" is its preferred clock.
  const icu::Locale where(locale.name().toUtf8().constData());
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString(u"MMMdjmm"), where, status));
  if (U_FAILURE(status) || !format) {
    // No data for the locale: Qt's own short form still names the moment.
    return QDateTime::fromMSecsSinceEpoch(msSince1970, zone).toString(QStringLiteral("MMM d, HH:mm"));
  }
  // The formatter takes ownership of the created zone; without this call it would format in ICU's
  // default zone instead of `zone`.
  format->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(QString::fromUtf8(zone.id()))));
  icu::UnicodeString text;
  format->format(static_cast<UDate>(msSince1970), text);
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}
