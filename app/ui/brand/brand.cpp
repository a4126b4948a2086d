/*
 * Resolves brand colours and text fonts against the application's palette, and draws named SVG
 * symbols as tinted pixmaps. currentAppearance compares the palette's lightnesses, and the single
 * AppearanceWatcher turns the application's palette-change events into changed(), after which
 * views call BrandColour::resolve again. textStyleFont scales the desktop's body font by the Mac's
 * point ratios. symbolPixmap reads ":/symbols/<name>.svg" from resources and recolours it, while
 * themeIconFor maps four symbol names to desktop theme icons.
 */
#include "app/ui/brand/brand.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <map>

namespace {

// Splits 0xRRGGBB into channels with alpha fixed at 1; for example, 0x0A66FF gives 10/255, 102/255
// and 255/255.
QColor rgb(std::uint32_t value) {
  return QColor::fromRgbF(static_cast<float>((value >> 16) & 0xFF) / 255.0F,
                          static_cast<float>((value >> 8) & 0xFF) / 255.0F, static_cast<float>(value & 0xFF) / 255.0F,
                          1.0F);
}

QString symbolPath(const QString& name) { return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg"); }

}  // namespace

Appearance currentAppearance() {
  const QPalette palette = QGuiApplication::palette();
  // Equal lightness counts as light.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
             ? Appearance::dark
             : Appearance::light;
}

// Parenting to the application object makes the application delete the watcher. The constructor
// dereferences instance(), so shared() must first be called after the application exists.
AppearanceWatcher::AppearanceWatcher() : QObject(QCoreApplication::instance()) {
  QCoreApplication::instance()->installEventFilter(this);
}

AppearanceWatcher& AppearanceWatcher::shared() {
  static AppearanceWatcher* watcher = new AppearanceWatcher;  // owned by the application
  return *watcher;
}

bool AppearanceWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) Q_EMIT changed();
  // Returning false lets the event still reach the application.
  return false;
}

QColor BrandColour::resolve(Appearance appearance) const { return rgb(appearance == Appearance::dark ? dark : light); }

QColor secondaryLabel(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::PlaceholderText); }

QFont textStyleFont(TextStyle style, const QFont& body) {
  struct Metrics {
    double points;  // on the Mac, whose body text is 13 points
    QFont::Weight weight;
  };
  static const std::map<TextStyle, Metrics> kStyles = {
      {TextStyle::body, {13, QFont::Normal}},       {TextStyle::callout, {12, QFont::Normal}},
      {TextStyle::headline, {13, QFont::Bold}},     {TextStyle::title2, {17, QFont::Normal}},
      {TextStyle::largeTitle, {26, QFont::Normal}}, {TextStyle::caption, {10, QFont::Normal}},
  };
  // at() throws for a style not in the table; every value of TextStyle is listed there.
  const Metrics metrics = kStyles.at(style);
  QFont font = body;
  // With a 10-point body, title2 becomes 10×17/13 ≈ 13.08 points, while body and headline keep 10
  // points.
  const double scale = metrics.points / 13.0;
  // A font sized in pixels reports a point size of -1, so its pixel size is scaled instead. For
  // example, a 16-pixel body gives a caption of 16×10/13 ≈ 12.3, rounded to 12.
  if (body.pointSizeF() > 0) {
    font.setPointSizeF(body.pointSizeF() * scale);
  } else {
    font.setPixelSize(static_cast<int>(std::lround(body.pixelSize() * scale)));
  }
  font.setWeight(metrics.weight);
  return font;
}

QPixmap symbolPixmap(const QString& name, const QColor& tint, int size, qreal devicePixelRatio) {
  // A name with no resource, or a non-positive size, gives a null pixmap.
  if (!QFile::exists(symbolPath(name)) || size <= 0) return {};
  QSvgRenderer renderer(symbolPath(name));
  if (!renderer.isValid()) return {};
  // Drawing happens in device pixels: 18 logical pixels at a ratio of 1.5 gives 27, and ceil
  // rounds any fraction up.
  const int pixels = static_cast<int>(std::ceil(size * devicePixelRatio));
  QImage image(pixels, pixels, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    // The painter ends with this block, so drawing is finished before the scanlines are rewritten.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
  }
  // Black becomes the tint and white stays white, so a filled symbol keeps
  // its white cut-outs; coverage (alpha) is kept as drawn.
  for (int y = 0; y < pixels; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < pixels; ++x) {
      const QColor drawn = QColor::fromRgba(line[x]);
      if (drawn.alpha() == 0) continue;
      // Lightness serves as whiteness, where 0 yields the tint and 1 yields white. For example, a
      // tint red of 0.2 at a whiteness of 0.5 becomes 0.2 + 0.8×0.5 = 0.6.
      const float white = drawn.lightnessF();
      QColor out;
      out.setRgbF(tint.redF() + (1.0F - tint.redF()) * white, tint.greenF() + (1.0F - tint.greenF()) * white,
                  tint.blueF() + (1.0F - tint.blueF()) * white, drawn.alphaF() * tint.alphaF());
      line[x] = out.rgba();
    }
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  // The ratio makes the pixmap's logical size equal `size`.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon themeIconFor(const QString& symbol) {
  // freedesktop.org icon names with the same meaning.
  static const std::map<QString, QString> kThemeNames = {
      {QStringLiteral("gearshape"), QStringLiteral("preferences-system")},
      {QStringLiteral("questionmark.circle"), QStringLiteral("help-contents")},
      {QStringLiteral("power"), QStringLiteral("application-exit")},
      {QStringLiteral("lock.shield"), QStringLiteral("security-high")},
  };
  const auto found = kThemeNames.find(symbol);
  // Returns null both for a symbol with no mapping and for a name the current theme lacks.
  if (found == kThemeNames.end() || !QIcon::hasThemeIcon(found->second)) return {};
  return QIcon::fromTheme(found->second);
}
