/*
 * Turns a program path into the first word of a desktop entry's Exec key in three passes. It
 * quotes the path when needed and doubles each % so it is not read as a field code. Then it
 * escapes backslashes and control characters for the file's string syntax.
 */
#include "app/platform/desktop_entry.hpp"

#include <algorithm>

namespace platform {

QString desktopExecWord(const QString& program) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QString word = program;
  // Example: a\b holds a backslash, so quoting gives "a\\b" and the string escaping then gives
  // "a\\\\b". An empty program is quoted too, so the word is never empty.
  if (program.isEmpty() || std::any_of(program.begin(), program.end(), [](QChar c) { return reserved.contains(c); })) {
    word = QStringLiteral("\"");
    for (const QChar c : program) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') word += u'\\';
      word += c;
    }
    word += u'"';
  }
  word.replace(u'%', QStringLiteral("%%"));
  QString escaped;
  for (const QChar c : word) {
    if (c == u'\\') {
      escaped += QStringLiteral("\\\\");
    } else if (c == u'\n') {
      escaped += QStringLiteral("\\n");
    } else if (c == u'\t') {
      escaped += QStringLiteral("\\t");
    } else if (c == u'\r') {
      escaped += QStringLiteral("\\r");
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace platform
