/*
 * Factory functions that each return a new, unparented widget for settings and dialog windows;
 * callers add it to a layout, which reparents it. Every label shows plain text and takes its font
 * from a platform text style applied to the application font.
 */
#include "app/ui/brand/settings_blocks.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QPushButton>

#include "app/ui/brand/menu_row.hpp"

namespace settings_blocks {

// Doubling each ampersand makes Qt draw it instead of underlining the next letter, so "R&D"
// becomes "R&&D".
QString literalTitle(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QLabel* text(const QString& text, TextStyle style, std::optional<QColor> colour, bool wraps, QFont::Weight weight) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  QFont font = textStyleFont(style, QApplication::font());
  font.setWeight(weight);
  label->setFont(font);
  label->setWordWrap(wraps);
  // A colour given here is written into the label's own palette once, so later palette or
  // appearance changes do not recolour that label.
  if (colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, *colour);
    label->setPalette(palette);
  }
  return label;
}

QLabel* secondaryText(const QString& value, TextStyle style, bool wraps) {
  // The secondary colour is read from the application palette at creation time.
  return text(value, style, secondaryLabel(QApplication::palette()), wraps);
}

QLabel* sectionLabel(const QString& value) {
  // The text is upper-cased here, so "Account" is shown as "ACCOUNT".
  return text(value.toUpper(), TextStyle::caption, TidewickBrand::caption.resolve(), false, QFont::DemiBold);
}

QWidget* identityRow(QWidget* leading, const std::vector<QWidget*>& content) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(10);
  line->addWidget(leading, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  for (QWidget* item : content) column->addWidget(item, 0, Qt::AlignLeft);
  line->addLayout(column);
  // The trailing stretch keeps the picture and texts packed at the left edge when the row is wider
  // than they need.
  line->addStretch(1);
  return row;
}

QPushButton* plainButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setAutoDefault(false);
  return button;
}

QWidget* divider() { return new Divider(Qt::Horizontal); }

}  // namespace settings_blocks
