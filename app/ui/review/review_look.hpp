// The review window's look: its colours and the labels its parts are made of.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include "app/ui/brand/brand.hpp"

class QLabel;

namespace review_look {

// The brand's colours where it has one, the platform's otherwise.
QColor orange();
QColor green();
QColor accent();
QColor red();

QFont semibold(QFont font);

// Plain text in a text style, wrapped; `secondary` greys it.
QLabel* textLabel(QWidget* parent, TextStyle style, const QString& text = {}, bool secondary = false);
void tint(QLabel* label, const QColor& colour);
QLabel* iconLabel(QWidget* parent, const QString& symbol, const QColor& colour, int size);

// A label with a symbol before it, both in one colour.
class SymbolLabel : public QWidget {
 public:
  SymbolLabel(QWidget* parent, const QString& symbol, const QColor& colour, TextStyle style);
  void setText(const QString& text);
  QString text() const;

 private:
  QLabel* text_;
};

}  // namespace review_look
