// The pages the review window shows where there is nothing to list or to
// connect yet: the platform's "unavailable content" view and a spinner.
#pragma once

#include <QString>

class QWidget;

namespace review_placeholders {

// A symbol, a title and a description, centred.
QWidget* unavailable(QWidget* parent, const QString& symbol, const QString& title, const QString& description);

// A spinner and its text, centred.
QWidget* progress(QWidget* parent, const QString& text);

}  // namespace review_placeholders
