// Interim driver of the review window's screens.
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "app/tests/review_screens.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QDir output(QString::fromLocal8Bit(argv[1]));
  output.mkpath(QStringLiteral("."));
  // Shows the widget at (0, 0), waits 200 ms once exposed, and grabs it from the screen, falling
  // back to the widget's own drawing. An unexposed window gives a null image, which counts as a
  // failure.
  return renderReviewScreens(output, [](QWidget& widget) {
    widget.move(0, 0);
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget)) return QImage();
    QTest::qWait(200);
    QImage image;
    if (QScreen* screen = widget.screen()) image = screen->grabWindow(widget.winId()).toImage();
    if (image.isNull()) image = widget.grab().toImage();
    return image;
  });
}
