// The filled primary button: a semibold label on a rounded blue fill that
// darkens while pressed, dimmed grey when disabled.
#pragma once

#include <QColor>
#include <QPalette>
#include <QProxyStyle>

class QPushButton;

class TidewickPrimaryButtonStyle final : public QProxyStyle {
  Q_OBJECT

 public:
  static constexpr int kHorizontalPadding = 12;
  static constexpr int kVerticalPadding = 5;
  static constexpr double kCornerRadius = 7;

  // Gives `button` this style; the style belongs to the button.
  static void apply(QPushButton* button);

  struct Colours {
    QColor fill;
    QColor label;
  };
  static Colours colours(bool enabled, bool pressed, const QPalette& palette);

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;

 private:
  TidewickPrimaryButtonStyle() = default;
};
