// The "tidewick" URL scheme: a desktop entry that hands links to the app
// (`--url %u`), made the scheme's default handler.
#pragma once

#include <QStandardPaths>
#include <QString>

namespace platform {

inline constexpr char16_t kUrlSchemeEntryName[] = u"com.corviworks.tidewick.desktop";

// Writes applications/com.corviworks.tidewick.desktop under `dataFolder`
// ($XDG_DATA_HOME, by default ~/.local/share) for `program`, then starts
// `xdg-mime default` for the scheme without waiting for it: like any launch
// registration, its outcome is not examined. Returns whether the entry was
// written.
bool registerUrlSchemeHandler(const QString& program, const QString& dataFolder = QStandardPaths::writableLocation(
                                                          QStandardPaths::GenericDataLocation));

}  // namespace platform
