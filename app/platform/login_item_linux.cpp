/*
 * Keeps the login item as an XDG autostart desktop entry in the configuration folder. Registering
 * writes a fixed entry whose Exec line starts the given program, unregistering deletes the file,
 * and enabled reads it back. An entry counts as enabled only when it reads whole within 64 KiB and
 * its [Desktop Entry] group lacks Hidden=true.
 */
#include "app/platform/login_item_linux.hpp"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/platform/desktop_entry.hpp"
#include "app/platform/replace_file.hpp"

namespace platform {

namespace {

// Desktop entries are small; a larger file is nobody's login item.
constexpr qint64 kLargestEntry = 64 * 1024;

// Hidden=true in the [Desktop Entry] group: the entry is switched off.
bool hidden(const QByteArray& entry) {
  bool inEntryGroup = false;
  for (const QByteArray& raw : entry.split('\n')) {
    const QByteArray line = raw.trimmed();
    // Each group header resets the state, so a Hidden key in any other group does not count.
    if (line.startsWith('[')) {
      inEntryGroup = line == "[Desktop Entry]";
      continue;
    }
    const qsizetype equals = line.indexOf('=');
    if (!inEntryGroup || equals < 0) continue;
    // Key and value are trimmed, so "Hidden = true" counts, but the comparison is case-sensitive:
    // "True" does not.
    if (line.left(equals).trimmed() == "Hidden" && line.mid(equals + 1).trimmed() == "true") return true;
  }
  return false;
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(QString program, QString configFolder)
    : program_(std::move(program)), configFolder_(std::move(configFolder)) {}

QString AutostartLoginItem::entryPath() const {
  return configFolder_ + QStringLiteral("/autostart/com.corviworks.tidewick.desktop");
}

bool AutostartLoginItem::enabled() const {
  QFile entry(entryPath());
  if (!entry.open(QIODevice::ReadOnly)) return false;
  // Reading one byte past the limit reveals an oversize file: one of exactly 65536 bytes counts,
  // while a larger one reads 65537 bytes and fails.
  const QByteArray text = entry.read(kLargestEntry + 1);
  return text.size() <= kLargestEntry && entry.error() == QFileDevice::NoError && !hidden(text);
}

bool AutostartLoginItem::registerItem() {
  if (!QDir().mkpath(configFolder_ + QStringLiteral("/autostart"))) return false;
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Tidewick\n"
                           "Exec=") +
                       desktopExecWord(program_) +
                       QStringLiteral(
                           "\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n");
  // replaceFile answers with a failure, which is empty on success, so its negation is the result.
  return !replaceFile(entryPath(), text.toUtf8());
}

bool AutostartLoginItem::unregisterItem() {
  const QString path = entryPath();
  // A missing entry already means unregistered, so a failed removal still succeeds when the file
  // is gone.
  return QFile::remove(path) || !QFileInfo(path).exists();
}

}  // namespace platform
