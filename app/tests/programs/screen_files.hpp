// Where the screen renderer puts its pictures.
#pragma once

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <cstdio>

// Saves one state's picture as OUTPUT/NAME.png and says so (with the window
// system that drew it); false, said on standard error, when there is none.
inline bool saveScreen(const QDir& output, const char* name, const QImage& image) {
  const QString file = output.filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  if (image.isNull() || !image.save(file)) {
    std::fprintf(stderr, "could not render %s\n", name);
    return false;
  }
  std::printf("%s %dx%d (%s)\n", qPrintable(file), image.width(), image.height(),
              qPrintable(QGuiApplication::platformName()));
  return true;
}
