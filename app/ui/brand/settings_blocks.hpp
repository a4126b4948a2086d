// Building blocks the windows share: headings, texts in the platform's
// styles, identity rows, dialog buttons and dividers.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

#include "app/ui/brand/brand.hpp"

class QPushButton;

namespace settings_blocks {

// A text in `style`; `colour` none keeps the palette's text colour.
QLabel* text(const QString& text, TextStyle style, std::optional<QColor> colour = std::nullopt, bool wraps = false,
             QFont::Weight weight = QFont::Normal);
QLabel* secondaryText(const QString& text, TextStyle style, bool wraps = false);
// A title for a button, tab or menu item that shows every "&" (they would
// read it as the mark of a shortcut letter).
QString literalTitle(QString text);
// A small heading in upper case in the brand's caption colour.
QLabel* sectionLabel(const QString& text);
// A leading picture beside a column of texts, 10 apart, then free space.
QWidget* identityRow(QWidget* leading, const std::vector<QWidget*>& content);
// A dialog's button that Return does not press.
QPushButton* plainButton(const QString& title, QWidget* parent);
QWidget* divider();

}  // namespace settings_blocks
