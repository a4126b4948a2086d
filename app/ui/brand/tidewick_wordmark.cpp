/*
 * Paints the product wordmark: an optional SVG mark from resources, then two halves of the name in
 * different brand colours on one shared baseline. hasMark_ is set once at construction from
 * whether the resource exists, and sizeHint and paintEvent both read it and textFont, so the size
 * given to layouts matches what is painted. The widget repaints on appearance changes and asks for
 * a new layout when the application font changes.
 */
#include "app/ui/brand/tidewick_wordmark.hpp"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

#include "app/ui/brand/brand.hpp"

namespace {

const QString kMark = QStringLiteral(":/brand/TidewickMark.svg");
const QString kFirstHalf = QStringLiteral("Tide");
const QString kSecondHalf = QStringLiteral("wick");
constexpr int kMarkSize = 32;
constexpr int kSpacing = 6;
constexpr double kTextPoints = 20;
constexpr double kTrackingPoints = -0.8;

}  // namespace

TidewickWordmark::TidewickWordmark(QWidget* parent) : QWidget(parent), hasMark_(QFile::exists(kMark)) {
  // Never squeezed or stretched by its container.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("Tidewick"));
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this, qOverload<>(&QWidget::update));
}

QFont TidewickWordmark::textFont() const {
  QFont font = QApplication::font();
  font.setPointSizeF(kTextPoints);
  font.setWeight(QFont::Bold);
  // The tracking is given in points; scaling by logical DPI over 72 turns it into pixels, so at 96
  // dpi −0.8 pt becomes about −1.07 px.
  font.setLetterSpacing(QFont::AbsoluteSpacing, kTrackingPoints * logicalDpiY() / 72.0);
  return font;
}

QSize TidewickWordmark::sizeHint() const {
  const QFontMetricsF metrics(textFont(), this);
  // The two halves are measured separately because paintEvent draws them as separate runs, the
  // second one starting at the first one's advance.
  const double text = metrics.horizontalAdvance(kFirstHalf) + metrics.horizontalAdvance(kSecondHalf);
  const double width = text + (hasMark_ ? kMarkSize + kSpacing : 0);
  // With the mark, the height is at least 32, so text 24 px tall still gives a height of 32;
  // without it, the text height alone is used.
  const double height = std::max(metrics.height(), hasMark_ ? double(kMarkSize) : 0.0);
  // Rounding up keeps the fractional width and height from being clipped.
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void TidewickWordmark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  double x = 0;
  if (hasMark_) {
    // The renderer is built from the resource on each paint.
    QSvgRenderer mark(kMark);
    // The mark is centred vertically, so in a 40 px tall widget it starts at y = 4.
    mark.render(&painter, QRectF(0, (height() - kMarkSize) / 2.0, kMarkSize, kMarkSize));
    x = kMarkSize + kSpacing;
  }
  const QFont font = textFont();
  const QFontMetricsF metrics(font, this);
  // The line box is centred and then moved down by the ascent, because drawText at a point places
  // the baseline there.
  const double baseline = (height() - metrics.height()) / 2.0 + metrics.ascent();
  painter.setFont(font);
  const Appearance appearance = currentAppearance();
  painter.setPen(TidewickBrand::title.resolve(appearance));
  painter.drawText(QPointF(x, baseline), kFirstHalf);
  painter.setPen(TidewickBrand::wordmarkAccent.resolve(appearance));
  painter.drawText(QPointF(x + metrics.horizontalAdvance(kFirstHalf), baseline), kSecondHalf);
}

void TidewickWordmark::changeEvent(QEvent* event) {
  // textFont derives from QApplication::font(), so a new application font changes sizeHint, and
  // updateGeometry makes layouts ask for it again.
  if (event->type() == QEvent::ApplicationFontChange) updateGeometry();
  QWidget::changeEvent(event);
}
