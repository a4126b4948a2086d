/*
 * Draws the status item's images. The monogram is a custom icon engine that strokes its mark on an
 * 18-unit grid at whatever size is asked. State symbols are loaded from the app's resources, with
 * the monogram standing in when a symbol is absent. statusIcon renders the chosen shape at seven
 * fixed pixel sizes, repaints every opaque pixel in one tint and fades it by the look's alpha, so
 * the desktop can pick the size that fits its tray.
 */
#include "app/ui/shell/status_icon.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// The mark on an 18-unit grid: a T whose stem stands on a wave, the wick's
// flame a dot above it.
class MonogramEngine final : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    // The unit is the shorter side over 18, so the mark stays square: a 36×24 rect gives unit
    // 24/18 ≈ 1.33, and the translate centres the 24-pixel square within the 36-pixel width.
    const qreal unit = std::min(rect.width(), rect.height()) / 18.0;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(rect.x() + (rect.width() - 18 * unit) / 2, rect.y() + (rect.height() - 18 * unit) / 2);
    painter->scale(unit, unit);
    QPen pen(Qt::black, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    QPainterPath mark;
    mark.moveTo(4, 6);
    mark.lineTo(14, 6);
    mark.moveTo(9, 6);
    mark.lineTo(9, 12);
    mark.moveTo(3, 15);
    mark.quadTo(6, 12.5, 9, 15);
    mark.quadTo(12, 17.5, 15, 15);
    painter->drawPath(mark);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    painter->drawEllipse(QPointF(9, 2.5), 1.0, 1.0);
    painter->restore();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap image(size);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return image;
  }
  QIconEngine* clone() const override { return new MonogramEngine; }
};

// Always the app's own shapes: they are tinted whole as template images, which
// would flatten a theme's coloured icon (its inner mark) into a blot.
QIcon symbol_icon(const QString& symbol) {
  if (symbol.isEmpty()) return menuBarIcon();
  QIcon own(QStringLiteral(":/status/") + symbol + QStringLiteral(".svg"));
  // A missing resource yields an icon with no sizes and a null pixmap; only then does the monogram
  // replace it.
  return own.availableSizes().isEmpty() && own.pixmap(18).isNull() ? menuBarIcon() : own;
}

QPixmap tinted(const QIcon& icon, int side, const QColor& tint, double alpha) {
  const QPixmap shape = icon.pixmap(QSize(side, side));
  QPixmap image(side, side);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.drawPixmap(QRect(0, 0, side, side), shape);
  // SourceIn keeps the shape's coverage but swaps its colour, so every drawn pixel takes the tint
  // before the second pass applies alpha.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), tint);
  painter.end();
  QPixmap faded(side, side);
  faded.fill(Qt::transparent);
  QPainter fade(&faded);
  fade.setOpacity(alpha);
  fade.drawPixmap(0, 0, image);
  return faded;
}

}  // namespace

QIcon menuBarIcon() {
  static const QIcon icon(new MonogramEngine);
  return icon;
}

QIcon statusIcon(const StatusIconLook& look, const QColor& tint) {
  const QIcon shape = symbol_icon(look.symbol);
  QIcon icon;
  for (const int side : {16, 18, 22, 24, 32, 36, 48}) icon.addPixmap(tinted(shape, side, tint, look.alpha));
  return icon;
}
