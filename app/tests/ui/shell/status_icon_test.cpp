// The status item's images: tinted shapes at the look's transparency.
#include "app/ui/shell/status_icon.hpp"

#include <gtest/gtest.h>

#include <QImage>

namespace {

// The highest alpha and whether every visible pixel has the tint's colour.
struct Pixels {
  // The strongest alpha found over all pixels, from 0 to 255.
  int highest_alpha = 0;
  // This stays true unless a pixel with alpha above 64 strays more than 6 from the tint in any
  // channel.
  bool all_tinted = true;
};

// Renders the icon at 32×32, converts it to straight (non-premultiplied) ARGB32 and scans every
// pixel.
Pixels pixels(const QIcon& icon, const QColor& tint) {
  const QImage image = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
  Pixels seen;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      seen.highest_alpha = std::max(seen.highest_alpha, c.alpha());
      // Faint edge pixels lose precision when unpremultiplied.
      if (c.alpha() > 64 && (std::abs(c.red() - tint.red()) > 6 || std::abs(c.green() - tint.green()) > 6 ||
                             std::abs(c.blue() - tint.blue()) > 6))
        seen.all_tinted = false;
    }
  }
  return seen;
}

}  // namespace

// Each symbol is drawn at both transparencies, with the empty symbol standing for the monogram. At
// 0.55 the strongest pixel must lie within 3 of 255×0.55 = 140.25, so between 137 and 143.
TEST(StatusIcon, EachLookIsDrawnInTheTintAtItsTransparency) {
  const QColor tint(40, 200, 90);
  const QString symbols[] = {QString(), QString::fromUtf16(kConnectedSymbol), QString::fromUtf16(kPairingSymbol),
                             QString::fromUtf16(kAttentionSymbol)};
  for (const QString& symbol : symbols) {
    for (const double alpha : {1.0, 0.55}) {
      const Pixels seen = pixels(statusIcon({symbol, {}, alpha, {}}, tint), tint);
      EXPECT_NEAR(seen.highest_alpha, 255 * alpha, 3) << symbol.toStdString() << " " << alpha;
      EXPECT_TRUE(seen.all_tinted) << symbol.toStdString();
    }
  }
}

// The monogram must render at exactly the requested pixel size. Each symbol, drawn in black at
// 32×32, must differ pixel for pixel from the monogram.
TEST(StatusIcon, TheMonogramIsDrawnAtAnySizeAndTheSymbolsDifferFromIt) {
  const QImage small = menuBarIcon().pixmap(QSize(18, 18)).toImage();
  const QImage large = menuBarIcon().pixmap(QSize(72, 72)).toImage();
  EXPECT_EQ(small.size(), QSize(18, 18));
  EXPECT_EQ(large.size(), QSize(72, 72));
  const auto image = [](const QString& symbol) {
    return statusIcon({symbol, {}, 1.0, {}}, Qt::black).pixmap(QSize(32, 32)).toImage();
  };
  const QImage monogram = image(QString());
  EXPECT_NE(image(QString::fromUtf16(kConnectedSymbol)), monogram);
  EXPECT_NE(image(QString::fromUtf16(kPairingSymbol)), monogram);
  EXPECT_NE(image(QString::fromUtf16(kAttentionSymbol)), monogram);
}
