// Building blocks the settings window's sections share: headings, texts in
// the platform's styles, identity rows, logos and problem cards.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/brand.hpp"

class QBoxLayout;
class QPushButton;

namespace platform {
class HttpsClient;
}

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
// The account's logo at `size`, or the building placeholder.
QWidget* accountLogo(const QString& address, int size, platform::HttpsClient& https);
void drawLogoPlaceholder(QPainter& painter, const QRect& bounds, const QPalette& palette);
// A problem card on the warning tint: title, detail, optional actions.
struct IssueCard {
  QString title;
  QString detail;
  std::optional<QString> button;
  std::function<void()> action;
  std::optional<QString> guideSection;
};
QWidget* issueCard(const IssueCard& card, const std::function<void(const QString&)>& openGuide);
// A button in the caption font.
QPushButton* smallButton(const QString& title);
// A dialog's button that Return does not press.
QPushButton* plainButton(const QString& title, QWidget* parent);
QWidget* divider();

}  // namespace settings_blocks
