/*
 * Shows a message in red with a warning symbol, hidden while the message is empty, and names it
 * for accessibility.
 */
#include "app/ui/review/review_error_line.hpp"

ReviewErrorLine::ReviewErrorLine(QWidget* parent)
    : SymbolLabel(parent, QStringLiteral("exclamationmark.triangle.fill"), review_look::red(), TextStyle::body) {}

void ReviewErrorLine::showMessage(const QString& message) {
  setVisible(!message.isEmpty());
  setText(message);
  setAccessibleName(QStringLiteral("Error: ") + message);
}
