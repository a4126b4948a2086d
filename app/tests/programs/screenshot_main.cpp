// tidewick-screenshot OUT.png: saves what the X display shows, for the
// scripts that run the app on a display of their own.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 2) {
    std::fputs("usage: tidewick-screenshot OUT.png\n", stderr);
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr || !screen->grabWindow(0).save(arguments[1], "PNG")) {
    std::fputs("tidewick-screenshot: could not save the screen\n", stderr);
    return 1;
  }
  return 0;
}
