// Moments as the app writes them in status texts and the support report:
// UTC, "2026-03-14 16:41:05 +0000".
#pragma once

#include <QString>

#include <cstdint>

QString utcDateText(std::int64_t msSince1970);
