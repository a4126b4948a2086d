// The status item's images: the app's monogram, drawn at any size, and the
// three state symbols, all tinted like a menu-bar template image and drawn
// at the look's transparency.
#pragma once

#include <QColor>
#include <QIcon>

#include "app/model/shell/status_icon_look.hpp"

// The monogram, black on transparent, drawn for whatever size is asked.
QIcon menuBarIcon();

// The app's own image of `look`'s symbol, or the monogram when it has none
// or the symbol cannot be loaded; every pixel in `tint`, at `look.alpha`.
QIcon statusIcon(const StatusIconLook& look, const QColor& tint);
