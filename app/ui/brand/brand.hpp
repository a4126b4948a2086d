// The brand's colours and text styles, and the platform colours and symbols
// the views draw with. Adaptive colours pick their value for the appearance
// of the moment, so a switch between light and dark recolours the views.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <cstdint>

enum class Appearance { light, dark };

// The appearance the application's palette stands for: dark when its window
// colour is darker than its text.
Appearance currentAppearance();

// Tells the views when the application's palette, and with it the
// appearance, has changed, so they recolour what they do not paint.
class AppearanceWatcher final : public QObject {
  Q_OBJECT

 public:
  static AppearanceWatcher& shared();

 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppearanceWatcher();
};

// One colour of the brand, with a value for each appearance (the same twice
// for a fixed colour).
struct BrandColour {
  std::uint32_t light;  // 0xRRGGBB
  std::uint32_t dark;

  QColor resolve(Appearance appearance) const;
  QColor resolve() const { return resolve(currentAppearance()); }
};

namespace TidewickBrand {
inline constexpr BrandColour wickBlue{0x0A66FF, 0x0A66FF};
inline constexpr BrandColour deepBlue{0x084BCB, 0x084BCB};
inline constexpr BrandColour online{0x16A36A, 0x16A36A};
inline constexpr BrandColour warning{0xD97706, 0xD97706};
inline constexpr BrandColour wordmarkAccent{0x0A66FF, 0x2DD4FF};
inline constexpr BrandColour header{0xF4F8FF, 0x071A33};
inline constexpr BrandColour surface{0xFFFFFF, 0x102238};
inline constexpr BrandColour title{0x071A33, 0xFFFFFF};
inline constexpr BrandColour caption{0x476079, 0xC9D8EB};
inline constexpr BrandColour action{0x084BCB, 0x2DD4FF};
}  // namespace TidewickBrand

// The platform's red for error texts.
inline constexpr BrandColour kSystemRed{0xFF3B30, 0xFF453A};

// The platform's secondary label colour: the palette's placeholder text.
QColor secondaryLabel(const QPalette& palette);

// The platform's text styles, sized against the desktop's body font as the
// Mac's are against its 13-point body.
enum class TextStyle { body, callout, headline, title2, largeTitle, caption };
QFont textStyleFont(TextStyle style, const QFont& body);

// A system symbol by its name ("gearshape", "checkmark.circle.fill"): the
// app's own SVG, black parts drawn in `tint` and white parts kept white, at
// `size` logical pixels. A name the app has no SVG for gives a null pixmap.
QPixmap symbolPixmap(const QString& name, const QColor& tint, int size, qreal devicePixelRatio);
// The desktop theme's icon of the same meaning as `symbol`, null when the
// theme has none; it wins over the app's own where colour carries no meaning.
QIcon themeIconFor(const QString& symbol);
