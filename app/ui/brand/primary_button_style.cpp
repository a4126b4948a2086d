/*
 * Draws push buttons as a rounded fill with a centred semibold label, sized from that label plus
 * fixed padding. apply() installs a fresh instance on a single button and parents it to that
 * button, so each button owns its own style. drawControl and sizeFromContents take over only
 * push-button elements that come with a QStyleOptionButton, and hand every other request to the
 * proxied base style. colours() chooses fill and label colours from the enabled and pressed state.
 * Painting and sizing both use labelFont, so the measured text matches the drawn text.
 */
#include "app/ui/brand/primary_button_style.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionButton>

#include "app/ui/brand/brand.hpp"

namespace {

// QStyle calls may pass no widget, so the application font is the fallback before the weight is
// raised to DemiBold.
QFont labelFont(const QWidget* widget) {
  QFont font = widget != nullptr ? widget->font() : QApplication::font();
  font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace

void TidewickPrimaryButtonStyle::apply(QPushButton* button) {
  // Parenting the style to the button deletes it with the button, and since no other widget gets
  // this instance, the style is never shared.
  auto* style = new TidewickPrimaryButtonStyle;
  style->setParent(button);
  button->setStyle(style);
  button->setFlat(true);
  // Without auto-default, a dialog does not press this button on Return unless it is made the
  // default explicitly.
  button->setAutoDefault(false);
}

TidewickPrimaryButtonStyle::Colours TidewickPrimaryButtonStyle::colours(bool enabled, bool pressed,
                                                                        const QPalette& palette) {
  if (!enabled) {
    QColor fill = secondaryLabel(palette);
    // The disabled fill is the secondary label colour at 12% of its own alpha, so an opaque grey
    // becomes alpha 0.12, under a label drawn in the full secondary colour.
    fill.setAlphaF(fill.alphaF() * 0.12F);
    return {fill, secondaryLabel(palette)};
  }
  return {(pressed ? TidewickBrand::deepBlue : TidewickBrand::wickBlue).resolve(), QColor(Qt::white)};
}

void TidewickPrimaryButtonStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                             const QWidget* widget) const {
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  if (element != CE_PushButton || button == nullptr) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  const bool enabled = (option->state & State_Enabled) != 0;
  const bool pressed = (option->state & State_Sunken) != 0;
  // The widget's current palette takes precedence over the copy carried in the option, which is
  // only used when no widget is given.
  const QPalette palette = widget != nullptr ? widget->palette() : option->palette;
  const Colours colours = TidewickPrimaryButtonStyle::colours(enabled, pressed, palette);
  // The painter is shared with later drawing, so save and restore keep the antialiasing, font and
  // pen set here from leaking out.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(option->rect), kCornerRadius, kCornerRadius);
  painter->fillPath(shape, colours.fill);
  painter->setFont(labelFont(widget));
  painter->setPen(colours.label);
  painter->drawText(option->rect, Qt::AlignCenter, button->text);
  painter->restore();
}

QSize TidewickPrimaryButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                                   const QWidget* widget) const {
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  if (type != CT_PushButton || button == nullptr) return QProxyStyle::sizeFromContents(type, option, size, widget);
  const QFontMetrics metrics(labelFont(widget));
  // For a label 60 px wide and 16 px tall, the size comes to 60 + 24 = 84 by 16 + 10 = 26.
  return {metrics.horizontalAdvance(button->text) + 2 * kHorizontalPadding, metrics.height() + 2 * kVerticalPadding};
}

QRect TidewickPrimaryButtonStyle::subElementRect(SubElement element, const QStyleOption* option,
                                                 const QWidget* widget) const {
  // Clicks anywhere on the padding count.
  if (element == SE_PushButtonBevel) return option->rect;
  return QProxyStyle::subElementRect(element, option, widget);
}
