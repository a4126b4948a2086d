// The status item's images: the app's monogram, drawn at any size, and the
// three state symbols, all tinted like a menu-bar template image and drawn
// at the look's transparency.
#pragma once

#include <QColor>
#include <QIcon>

#include "app/model/status_icon_look.hpp"

// The monogram, black on transparent, drawn for whatever size is asked.
QIcon menuBarIcon();

// The symbol of `look` (the desktop theme's icon of the same meaning where
// the theme has one, else the app's own), or the monogram when it has none
// or the symbol cannot be loaded; every pixel in `tint`, at `look.alpha`.
QIcon statusIcon(const StatusIconLook& look, const QColor& tint);
