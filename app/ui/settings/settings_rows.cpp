/*
 * Builds the rows the settings sections are made of, in the shared text styles. Each factory
 * except `column` returns a new widget without a parent; adding it to a layout on a widget
 * reparents it there. `column` instead installs its layout directly on the given owner. ValueRow
 * and IssueCardView keep a pointer to their changing label so a section can update the text in
 * place, and the problem card paints its own warning tint and adds buttons only for the actions
 * the card carries.
 */
#include "app/ui/settings/settings_rows.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/settings/account_image.hpp"

using namespace settings_blocks;

namespace settings_rows {

QVBoxLayout* column(QWidget* owner, int spacing) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

ValueRow::ValueRow(const QString& label, const QString& value) {
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(text(label, TextStyle::body));
  value_ = text(value, TextStyle::body);
  // The value can be selected with the mouse, so the user can copy it.
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->addWidget(value_);
  // The stretch keeps the label and value together at the left.
  line->addStretch(1);
}

void ValueRow::setValue(const QString& value) { value_->setText(value); }

QCheckBox* checkbox(const QString& title, bool checked) {
  auto* box = new QCheckBox(title);
  box->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  box->setChecked(checked);
  return box;
}

QWidget* picker(const QString& label, QComboBox* menu, bool caption) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* title = text(label, caption ? TextStyle::caption : TextStyle::body);
  // The buddy lets a mnemonic in the label move focus to the menu; the accessible name gives the
  // menu its label for screen readers.
  title->setBuddy(menu);
  // In caption rows the menu takes the caption font too, so it matches its label.
  if (caption) menu->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  menu->setAccessibleName(label);
  line->addWidget(title);
  line->addWidget(menu);
  line->addStretch(1);
  return row;
}

QToolButton* link(const QString& title, const QString& symbol) {
  auto* button = new QToolButton;
  button->setText(title);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  QPalette palette = button->palette();
  // The text colour is set through the palette; an icon in the same colour is added only when a
  // symbol is given, otherwise the link is text only.
  palette.setColor(QPalette::ButtonText, TidewickBrand::action.resolve());
  button->setPalette(palette);
  if (!symbol.isEmpty()) {
    // The symbol is rendered at the button's device pixel ratio so it stays sharp on high-density
    // screens.
    button->setIcon(QIcon(symbolPixmap(symbol, TidewickBrand::action.resolve(), 16, button->devicePixelRatioF())));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  }
  return button;
}

QPushButton* largeButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setMinimumHeight(28);
  return button;
}

QPushButton* smallButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  return button;
}

void drawLogoPlaceholder(QPainter& painter, const QRect& bounds, const QPalette& palette) {
  QColor fill = secondaryLabel(palette);
  // The fill keeps 15% of the secondary label colour's own alpha.
  fill.setAlphaF(fill.alphaF() * 0.15);
  QPainterPath square;
  square.addRoundedRect(QRectF(bounds), 7, 7);
  painter.fillPath(square, fill);
  // The glyph is half the box's width but at least 8 px: a 40 px box gets a 20 px glyph, a 12 px
  // box an 8 px glyph.
  const int glyph = std::max(8, bounds.width() / 2);
  const QPixmap symbol = symbolPixmap(QStringLiteral("building.2.fill"), secondaryLabel(palette), glyph,
                                      painter.device()->devicePixelRatioF());
  QRect at(QPoint(), QSize(glyph, glyph));
  at.moveCenter(bounds.center());
  painter.drawPixmap(at, symbol);
}

AccountImage* accountLogo(const QString& address, int size, platform::HttpsClient& https) {
  return new AccountImage(
      address, size, AccountImage::Shape::logo,
      [](QPainter& painter, const QRect& bounds) { drawLogoPlaceholder(painter, bounds, QApplication::palette()); },
      https);
}

IssueCardView::IssueCardView(const IssueCard& card, const std::function<void(const QString&)>& openGuide) {
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(10, 10, 10, 10);
  rows->setSpacing(8);
  rows->addWidget(text(card.title, TextStyle::caption, std::nullopt, true, QFont::DemiBold));
  detail_ = secondaryText(card.detail, TextStyle::caption, true);
  rows->addWidget(detail_);
  // The action button appears only when the card has both a title for it and an action.
  if (card.button && card.action) {
    auto* button = new QPushButton(*card.button);
    connect(button, &QPushButton::clicked, this, card.action);
    rows->addWidget(button, 0, Qt::AlignLeft);
  }
  if (card.guideSection) {
    auto* guide = new QPushButton(QStringLiteral("View setup guide"));
    // `openGuide` and the section are copied into the handler, so the card passed in need not
    // outlive the view.
    connect(guide, &QPushButton::clicked, this, [openGuide, section = *card.guideSection] { openGuide(section); });
    rows->addWidget(guide, 0, Qt::AlignLeft);
  }
}

void IssueCardView::setDetail(const QString& detail) { detail_->setText(detail); }

// The card's tint is painted, so it follows the appearance.
void IssueCardView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = TidewickBrand::warning.resolve();
  // The tint uses a fixed 0.12 alpha whatever the warning colour's own alpha is.
  fill.setAlphaF(0.12);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(shape, fill);
}

}  // namespace settings_rows
