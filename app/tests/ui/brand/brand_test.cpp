/*
 * Checks the brand widgets by drawing them offscreen and reading back pixels, palettes and size
 * hints. The header, wordmark, menu, primary button and symbols are each built directly and
 * checked against fixed colours and measurements. Light and dark appearance are compared for the
 * same menu. The mark's image resource is removed briefly to see how the wordmark copes without
 * it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/tests/helpers/qstring_printer.hpp"
#include "app/tests/helpers/widget_helpers.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/menu_row.hpp"
#include "app/ui/brand/primary_button_style.hpp"
#include "app/ui/brand/tidewick_header.hpp"
#include "app/ui/brand/tidewick_wordmark.hpp"
#include "app/ui/panel/tidewick_menu.hpp"

// The mark's resource functions are global, so these stand outside any namespace.
static void removeMarkResource() { Q_CLEANUP_RESOURCE(tidewick_mark); }
static void restoreMarkResource() { Q_INIT_RESOURCE(tidewick_mark); }

namespace {

using namespace view_test;

// Whether `image` holds a pixel of exactly `colour` inside `area`.
bool holdsColour(const QImage& image, const QRect& area, QRgb colour) {
  // Both loops run to bottom() and right() because a QRect's edges are inclusive. The mask drops
  // the alpha byte, so only the red, green and blue values must match.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if ((image.pixel(x, y) & 0xFFFFFF) == colour) return true;
    }
  }
  return false;
}

// Each case lists the colours expected for one appearance: header fill, surface around the
// content, title text, and the accent in the wordmark.
TEST(BrandKit, SurfacesFollowTheAppearance) {
  const struct {
    bool dark;
    QRgb header, surface, title, accent;
  } cases[] = {
      {false, 0xF4F8FF, 0xFFFFFF, 0x071A33, 0x0A66FF},
      {true, 0x071A33, 0x102238, 0xFFFFFF, 0x2DD4FF},
  };
  for (const auto& c : cases) {
    // The menu is made in light appearance: a switch must recolour it.
    auto* content = new QLabel(QStringLiteral("Content"));
    TidewickMenu menu(QStringLiteral("Detail"), QStringLiteral("Status"), std::nullopt, content);
    // The optional lets the dark case build its appearance object only after the menu exists. That
    // object ends with the loop iteration, so each case starts from the same point.
    std::optional<DarkAppearance> dark;
    if (c.dark) dark.emplace();
    const QImage image = draw(menu);
    const TidewickHeader& header = menu.header();
    // The offset (2, 2) is just inside the header's top-left corner. The offset (-8, -8) lies
    // outside the content label, on the surface around it.
    EXPECT_EQ(pixelAt(image, menu, header, QPoint(2, 2)), c.header) << c.dark;
    EXPECT_EQ(pixelAt(image, menu, *content, QPoint(-8, -8)), c.surface) << c.dark;
    EXPECT_EQ(content->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF, c.title) << c.dark;
    const auto* wordmark = header.findChild<TidewickWordmark*>();
    ASSERT_NE(wordmark, nullptr);
    // The wordmark's rectangle is mapped into menu coordinates to match the image drawn from the
    // whole menu. Both the accent and the title colour must appear in it.
    const QRect drawn(wordmark->mapTo(&menu, QPoint()), wordmark->size());
    EXPECT_TRUE(holdsColour(image, drawn, c.accent)) << c.dark;
    EXPECT_TRUE(holdsColour(image, drawn, c.title)) << c.dark;
  }
}

TEST(BrandKit, WordmarkWithoutTheMarkShowsOnlyTheName) {
  const TidewickWordmark withMark;
  EXPECT_TRUE(withMark.showsMark());
  // The resource is removed only while the second wordmark is built and restored at once, so later
  // tests still find the mark.
  removeMarkResource();
  const TidewickWordmark withoutMark;
  restoreMarkResource();
  EXPECT_FALSE(withoutMark.showsMark());
  // No gap is kept for the missing mark: 32 for the mark, 6 between.
  EXPECT_EQ(withMark.sizeHint().width() - withoutMark.sizeHint().width(), 38);
  EXPECT_EQ(withoutMark.accessibleName(), QStringLiteral("Tidewick"));
}

TEST(BrandKit, PrimaryButtonFillByState) {
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  auto* button = new QPushButton(QStringLiteral("Connect in your CRM"));
  TidewickPrimaryButtonStyle::apply(button);
  layout->addWidget(button);
  const auto fillAt = [&] {
    const QImage image = button->grab().toImage();
    // Inside the padding, clear of the rounded corners and the label.
    return image.pixel(QPoint(4, image.height() / 2) * image.devicePixelRatio()) & 0xFFFFFF;
  };
  draw(host);
  EXPECT_EQ(fillAt(), 0x0A66FFu);
  button->setDown(true);
  EXPECT_EQ(fillAt(), 0x084BCBu);
  button->setDown(false);

  // A disabled button must draw the same whether pressed or not, so the pressed image is compared
  // with the unpressed one.
  button->setEnabled(false);
  const QImage disabled = button->grab().toImage();
  button->setDown(true);
  EXPECT_EQ(button->grab().toImage(), disabled);
  const auto colours = TidewickPrimaryButtonStyle::colours(false, false, button->palette());
  EXPECT_EQ(colours.label, secondaryLabel(button->palette()));
  // The disabled fill is the secondary label colour at about 12% of that colour's opacity.
  EXPECT_NEAR(colours.fill.alphaF(), secondaryLabel(button->palette()).alphaF() * 0.12, 0.01);
  EXPECT_NE(fillAt(), 0x0A66FFu);
  EXPECT_NE(fillAt(), 0x084BCBu);

  // Padding of 12 and 5 around the semibold label.
  QFont semibold = button->font();
  semibold.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(semibold);
  // 12 on each side gives +24 in width, and 5 above and below gives +10 in height.
  EXPECT_EQ(button->sizeHint(), QSize(metrics.horizontalAdvance(button->text()) + 24, metrics.height() + 10));
}

TEST(BrandKit, HeaderLinesAndDot) {
  TidewickHeader header(QString(), QStringLiteral("Not paired"));
  draw(header);
  EXPECT_NE(label(header, QStringLiteral("Not paired")), nullptr);
  // One label: the status; no detail line and no dot.
  int shownLabels = 0;
  for (const auto* shown : header.findChildren<QLabel*>()) shownLabels += shown->isVisibleTo(&header) ? 1 : 0;
  EXPECT_EQ(shownLabels, 1);
  EXPECT_FALSE(header.indicator());
  // This is the height with only the status line, kept so the two-line height can be compared with
  // it.
  const int oneLine = header.sizeHint().height();

  header.setDetail(QStringLiteral("Harbor Dental"));
  header.setIndicator(TidewickBrand::online.resolve());
  EXPECT_NE(label(header, QStringLiteral("Harbor Dental")), nullptr);
  EXPECT_GT(header.sizeHint().height(), oneLine);
  const QImage image = draw(header);
  const QLabel* status = label(header, QStringLiteral("Not paired"));
  // The dot sits 5 before the status text, 8 wide.
  EXPECT_EQ(pixelAt(image, header, *status, QPoint(-9, status->height() / 2)), 0x16A36Au);
}

TEST(BrandKit, MenuKeepsItsWidthAndQuitsOnCommandQ) {
  auto* wide = new QLabel(QStringLiteral("A content that asks for far more room than the panel has"));
  wide->setMinimumWidth(600);
  TidewickMenu menu(QString(), QStringLiteral("Not paired"), std::nullopt, wide);
  draw(menu);
  // The content asks for 600 but the menu stays at 330.
  EXPECT_EQ(menu.width(), 330);

  const MenuRow& quit = menu.quitRow();
  EXPECT_EQ(quit.text(), QStringLiteral("Quit Tidewick"));
  EXPECT_EQ(quit.symbol(), QStringLiteral("power"));
  EXPECT_EQ(quit.width(), 330);
  QSignalSpy clicked(&quit, &QAbstractButton::clicked);
  QApplication::setActiveWindow(&menu);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&menu));
  // In Qt on macOS, ControlModifier maps to the Command key. The key goes to the content widget to
  // show the shortcut works anywhere in the active menu.
  QTest::keyClick(wide, Qt::Key_Q, Qt::ControlModifier);
  // The click may arrive during keyClick itself or later from the event loop, so an existing count
  // of one or a wait of up to a second both pass.
  EXPECT_TRUE(clicked.count() == 1 || clicked.wait(1000));
}

TEST(BrandKit, SymbolsAreTinted) {
  for (const char* name : {"arrow.up.right.square", "arrow.up.right", "checkmark.circle.fill", "circle.inset.filled",
                           "circle", "gearshape", "lock.shield", "power", "questionmark.circle", "tray"}) {
    // Each symbol is drawn 48 pixels square at ratio 1.0 and must contain the tint colour exactly.
    const QImage image = symbolPixmap(QString::fromLatin1(name), QColor(0x16A36A), 48, 1.0).toImage();
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_TRUE(holdsColour(image, image.rect(), 0x16A36A)) << name;
  }
  // The check of the filled circle stays white.
  const QImage filled = symbolPixmap(QStringLiteral("checkmark.circle.fill"), QColor(0x16A36A), 48, 1.0).toImage();
  EXPECT_TRUE(holdsColour(filled, filled.rect(), 0xFFFFFF));
  // An unknown symbol name gives a null pixmap, not a blank image.
  EXPECT_TRUE(symbolPixmap(QStringLiteral("no.such.symbol"), Qt::black, 16, 1.0).isNull());
}

}  // namespace
