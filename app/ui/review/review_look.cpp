/*
 * Supplies the review window's colours and its label builders. SymbolLabel puts an iconLabel and a
 * textLabel in one row, sizes the icon to the line height of the text style, and tints both in the
 * same colour, so the symbol lines up with the first line of wrapped text.
 */
#include "app/ui/review/review_look.hpp"

#include <QHBoxLayout>
#include <QLabel>

namespace review_look {

QColor orange() { return TidewickBrand::warning.resolve(); }
QColor green() { return TidewickBrand::online.resolve(); }
QColor accent() { return TidewickBrand::wickBlue.resolve(); }
QColor red() { return kSystemRed.resolve(); }

QFont semibold(QFont font) {
  font.setWeight(QFont::DemiBold);
  return font;
}

QLabel* textLabel(QWidget* parent, TextStyle style, const QString& text, bool secondary) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // names, handles and replies come from outside
  label->setFont(textStyleFont(style, parent->font()));
  label->setWordWrap(true);
  if (secondary) {
    QPalette palette = label->palette();
    // secondaryLabel derives the grey from the label's own palette.
    palette.setColor(QPalette::WindowText, secondaryLabel(palette));
    label->setPalette(palette);
  }
  return label;
}

void tint(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

QLabel* iconLabel(QWidget* parent, const QString& symbol, const QColor& colour, int size) {
  auto* icon = new QLabel(parent);
  // The pixmap is drawn at the parent's device pixel ratio, while the fixed size keeps the layout
  // in logical pixels, so the icon is not blurred on dense screens.
  icon->setPixmap(symbolPixmap(symbol, colour, size, parent->devicePixelRatioF()));
  icon->setFixedSize(size, size);
  return icon;
}

SymbolLabel::SymbolLabel(QWidget* parent, const QString& symbol, const QColor& colour, TextStyle style)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  // The icon matches the text's line height. For example, a 17-pixel line gives a 17×17 icon,
  // aligned to the top beside wrapping text.
  const int size = QFontMetrics(textStyleFont(style, font())).height();
  row->addWidget(iconLabel(this, symbol, colour, size), 0, Qt::AlignTop);
  text_ = textLabel(this, style);
  tint(text_, colour);
  row->addWidget(text_, 1);
}

void SymbolLabel::setText(const QString& text) { text_->setText(text); }

QString SymbolLabel::text() const { return text_->text(); }

}  // namespace review_look
