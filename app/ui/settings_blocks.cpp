/*
 * Builds the small widgets the settings sections share: labels in the platform's text styles,
 * identity rows, account logos with a drawn placeholder, warning cards, buttons and dividers. The
 * label, row, card and small-button helpers return widgets without a parent, so the layout they
 * are added to takes ownership. Label colours are fixed when the widget is built, while the logo
 * placeholder and the card read their colours each time they paint.
 */
#include "app/ui/settings_blocks.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "app/ui/account_image.hpp"
#include "app/ui/menu_row.hpp"

namespace settings_blocks {

// Doubling marks the ampersand as literal, e.g. "Q&A" becomes "Q&&A", which shows as Q&A.
QString literalTitle(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QLabel* text(const QString& text, TextStyle style, std::optional<QColor> colour, bool wraps, QFont::Weight weight) {
  auto* label = new QLabel(text);
  // Plain text keeps a name or address containing "<" from being read as rich text.
  label->setTextFormat(Qt::PlainText);
  QFont font = textStyleFont(style, QApplication::font());
  font.setWeight(weight);
  label->setFont(font);
  label->setWordWrap(wraps);
  // The colour is set once here, so a later appearance change does not update this label.
  if (colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, *colour);
    label->setPalette(palette);
  }
  return label;
}

QLabel* secondaryText(const QString& value, TextStyle style, bool wraps) {
  return text(value, style, secondaryLabel(QApplication::palette()), wraps);
}

QLabel* sectionLabel(const QString& value) {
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
  line->addStretch(1);
  return row;
}

void drawLogoPlaceholder(QPainter& painter, const QRect& bounds, const QPalette& palette) {
  QColor fill = secondaryLabel(palette);
  // Scales the colour's own alpha, so an opaque secondary colour ends at 15% opacity.
  fill.setAlphaF(fill.alphaF() * 0.15);
  QPainterPath square;
  square.addRoundedRect(QRectF(bounds), 7, 7);
  painter.fillPath(square, fill);
  // Half the square's width but never under 8 px: 28-px bounds give 14, 10-px bounds give 8.
  const int glyph = std::max(8, bounds.width() / 2);
  // Passing the device's pixel ratio keeps the symbol sharp on high-density screens.
  const QPixmap symbol = symbolPixmap(QStringLiteral("building.2.fill"), secondaryLabel(palette), glyph,
                                      painter.device()->devicePixelRatioF());
  QRect at(QPoint(), QSize(glyph, glyph));
  at.moveCenter(bounds.center());
  painter.drawPixmap(at, symbol);
}

QWidget* accountLogo(const QString& address, int size, platform::HttpsClient& https) {
  return new AccountImage(
      address, size, AccountImage::Shape::logo,
      [](QPainter& painter, const QRect& bounds) { drawLogoPlaceholder(painter, bounds, QApplication::palette()); },
      https);
}

namespace {

// The card's tint is painted, so it follows the appearance.
class Card final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = TidewickBrand::warning.resolve();
    fill.setAlphaF(0.12);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, fill);
  }
};

}  // namespace

QWidget* issueCard(const IssueCard& card, const std::function<void(const QString&)>& openGuide) {
  auto* box = new Card;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);
  column->addWidget(text(card.title, TextStyle::caption, std::nullopt, true, QFont::DemiBold));
  column->addWidget(secondaryText(card.detail, TextStyle::caption, true));
  // A title without an action, or an action without a title, adds no button.
  if (card.button && card.action) {
    auto* button = new QPushButton(*card.button);
    // Using the card as context ends the connection when the card is destroyed.
    QObject::connect(button, &QPushButton::clicked, box, card.action);
    column->addWidget(button, 0, Qt::AlignLeft);
  }
  if (card.guideSection) {
    auto* guide = new QPushButton(QStringLiteral("View setup guide"));
    // The lambda copies openGuide and the section, so it stays valid after the IssueCard argument
    // is gone.
    QObject::connect(guide, &QPushButton::clicked, box,
                     [openGuide, section = *card.guideSection] { openGuide(section); });
    column->addWidget(guide, 0, Qt::AlignLeft);
  }
  return box;
}

QPushButton* smallButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  return button;
}

QPushButton* plainButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setAutoDefault(false);
  return button;
}

QWidget* divider() { return new Divider(Qt::Horizontal); }

}  // namespace settings_blocks
