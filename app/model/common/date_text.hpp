// Moments as the app writes them in status texts and the support report:
// UTC, "2026-03-14 16:41:05 +0000".
#pragma once

#include <QString>

#include <cstdint>

QString utcDateText(std::int64_t msSince1970);

class QLocale;
class QTimeZone;

// A message's moment as the user reads it: abbreviated month, day, hour and
// minute in the order and clock of `locale`, in `zone`; no year, no seconds.
QString shortMomentText(std::int64_t msSince1970, const QLocale& locale, const QTimeZone& zone);
