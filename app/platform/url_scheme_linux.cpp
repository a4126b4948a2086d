/*
 * Registers the app as the tidewick scheme's handler. It writes a desktop entry whose Exec line
 * runs the program with --url and the link, then asks xdg-mime to make that entry the scheme's
 * default.
 */
#include "app/platform/url_scheme_linux.hpp"

#include <QDir>

#include "app/platform/desktop_entry.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/platform/replace_file.hpp"

namespace platform {

bool registerUrlSchemeHandler(const QString& program, const QString& dataFolder) {
  const QString folder = dataFolder + QStringLiteral("/applications");
  if (!QDir().mkpath(folder)) return false;
  // The entry's file name is also the desktop id that xdg-mime takes, so both uses come from one
  // constant.
  const QString entry = QString::fromUtf16(kUrlSchemeEntryName);
  // NoDisplay keeps the entry out of application menus, and %u is where the launcher puts the
  // link.
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Tidewick\n"
                           "Exec=") +
                       desktopExecWord(program) +
                       QStringLiteral(
                           " --url %u\n"
                           "Terminal=false\n"
                           "NoDisplay=true\n"
                           "MimeType=x-scheme-handler/tidewick;\n");
  if (replaceFile(folder + u'/' + entry, text.toUtf8())) return false;
  QtProcessLauncher().startDetached(
      {.program = QStringLiteral("xdg-mime"),
       .arguments = {QStringLiteral("default"), entry, QStringLiteral("x-scheme-handler/tidewick")}});
  return true;
}

}  // namespace platform
