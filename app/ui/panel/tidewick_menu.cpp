/*
 * Assembles a fixed-width column of header, divider, padded content, divider and quit row, and
 * paints its own background in the brand surface colour. applyAppearance sets the text and accent
 * roles from brand colours. It runs once in the constructor and again on each appearance change,
 * so the colours are resolved afresh every time.
 */
#include "app/ui/panel/tidewick_menu.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QKeySequence>
#include <QPainter>

#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/menu_row.hpp"
#include "app/ui/brand/tidewick_header.hpp"

TidewickMenu::TidewickMenu(const QString& detail, const QString& status, std::optional<QColor> indicator,
                           QWidget* content, QWidget* parent)
    : QWidget(parent) {
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new TidewickHeader(detail, status, indicator, this);
  column->addWidget(header_);
  column->addWidget(new Divider(Qt::Horizontal, this));

  auto* padded = new QVBoxLayout;
  padded->setContentsMargins(16, 16, 16, 16);
  padded->addWidget(content);
  column->addLayout(padded);
  column->addWidget(new Divider(Qt::Horizontal, this));

  quitRow_ = new MenuRow(QStringLiteral("Quit Tidewick"), QStringLiteral("power"), this);
  const QKeySequence quit(Qt::CTRL | Qt::Key_Q);
  // The hint names the shortcut as this desktop writes it (⌘Q on a Mac).
  quitRow_->setTrailingHint(quit.toString(QKeySequence::NativeText));
  quitRow_->setPadding(QMargins(16, 10, 16, 10));
  // As a button shortcut, Ctrl+Q clicks the row, so it reaches whatever quit handler the host
  // connected to the row's clicked signal.
  quitRow_->setShortcut(quit);
  column->addWidget(quitRow_);

  // The background is not auto-filled, because paintEvent fills the surface colour itself on every
  // paint.
  setAutoFillBackground(false);
  applyAppearance();
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this, &TidewickMenu::applyAppearance);
}

void TidewickMenu::applyAppearance() {
  QPalette colours = palette();
  const QColor title = TidewickBrand::title.resolve();
  // Only the Active and Inactive groups are set, so disabled text keeps the palette's own disabled
  // colour.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    colours.setColor(QPalette::Active, role, title);
    colours.setColor(QPalette::Inactive, role, title);
  }
  const QColor action = TidewickBrand::action.resolve();
  colours.setColor(QPalette::Highlight, action);
  colours.setColor(QPalette::Link, action);
  setPalette(colours);
  // Repaints so the new colours show at once.
  update();
}

void TidewickMenu::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), TidewickBrand::surface.resolve()); }
