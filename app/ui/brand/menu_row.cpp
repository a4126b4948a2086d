/*
 * Draws a menu-style row as a button: a symbol at the left, the title, and an optional hint
 * aligned to the right, all inside the padding. setTrailingHint and setPadding both request a new
 * layout and a repaint, because both change sizeHint. The symbol comes from the desktop theme when
 * it has one; otherwise it is the app's SVG tinted with the row's foreground colour. Divider
 * paints a one-pixel line in the text colour at 15% opacity.
 */
#include "app/ui/brand/menu_row.hpp"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "app/ui/brand/brand.hpp"

MenuRow::MenuRow(const QString& title, const QString& symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
  setText(title);
  // With tab focus only, a mouse click does not take focus.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void MenuRow::setTrailingHint(const QString& hint) {
  hint_ = hint;
  updateGeometry();
  update();
}

void MenuRow::setPadding(const QMargins& padding) {
  padding_ = padding;
  updateGeometry();
  update();
}

QSize MenuRow::sizeHint() const {
  const QFontMetricsF metrics(font());
  // The width is the symbol, a gap and the title, plus another gap and the hint when there is one.
  // The height is the larger of the symbol and the font's line, then padding is added.
  double width = kSymbolSize + kSpacing + metrics.horizontalAdvance(text());
  if (!hint_.isEmpty()) width += kSpacing + metrics.horizontalAdvance(hint_);
  const int height = std::max(kSymbolSize, static_cast<int>(std::ceil(metrics.height())));
  return {static_cast<int>(std::ceil(width)) + padding_.left() + padding_.right(),
          height + padding_.top() + padding_.bottom()};
}

void MenuRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A plain button dims its label while pressed.
  if (isDown()) painter.setOpacity(0.6);
  const QRect area = rect().marginsRemoved(padding_);
  // A disabled row draws its text and its tinted symbol in the secondary label colour.
  const QColor foreground = isEnabled() ? palette().color(QPalette::WindowText) : secondaryLabel(palette());

  // The symbol square is centred vertically in the padded area.
  const QRect symbolArea(area.left(), area.top() + (area.height() - kSymbolSize) / 2, kSymbolSize, kSymbolSize);
  const QIcon themed = themeIconFor(symbol_);
  if (!themed.isNull()) {
    themed.paint(&painter, symbolArea, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
  } else {
    painter.drawPixmap(symbolArea, symbolPixmap(symbol_, foreground, kSymbolSize, devicePixelRatioF()));
  }

  QRect textArea = area.adjusted(kSymbolSize + kSpacing, 0, 0, 0);
  if (!hint_.isEmpty()) {
    painter.setPen(TidewickBrand::caption.resolve());
    painter.drawText(textArea, Qt::AlignRight | Qt::AlignVCenter, hint_);
    // The title's right edge is pulled in by the hint's width plus a gap, so the elided title
    // never runs under the hint.
    textArea.setRight(textArea.right() - QFontMetrics(font()).horizontalAdvance(hint_) - kSpacing);
  }
  painter.setPen(foreground);
  painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textArea.width()));
}

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
  if (orientation == Qt::Horizontal) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  } else {
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }
}

void Divider::paintEvent(QPaintEvent*) {
  QColor line = palette().color(QPalette::WindowText);
  // The line is the text colour at 15% opacity.
  line.setAlphaF(0.15F);
  QPainter(this).fillRect(rect(), line);
}
