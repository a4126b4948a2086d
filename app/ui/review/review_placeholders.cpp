/*
 * Builds the two centred pages the review window's stacks fall back on. Each page puts a stretch
 * above and below its content to centre it vertically. Each takes its title or text as its
 * accessible name.
 */
#include "app/ui/review/review_placeholders.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include "app/ui/review/review_look.hpp"

namespace review_placeholders {

using review_look::iconLabel;
using review_look::textLabel;

QWidget* unavailable(QWidget* parent, const QString& symbol, const QString& title, const QString& description) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  // A large 44-point symbol in the palette's secondary colour.
  column->addWidget(iconLabel(page, symbol, secondaryLabel(page->palette()), 44), 0, Qt::AlignHCenter);
  auto* heading = textLabel(page, TextStyle::title2, title);
  heading->setFont(review_look::semibold(textStyleFont(TextStyle::title2, page->font())));
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  auto* text = textLabel(page, TextStyle::body, description, true);
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  column->addStretch(1);
  page->setAccessibleName(title);
  return page;
}

QWidget* progress(QWidget* parent, const QString& text) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  auto* bar = new QProgressBar(page);
  // A 0..0 range makes the bar a busy indicator with no percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(120);
  column->addWidget(bar, 0, Qt::AlignHCenter);
  auto* label = textLabel(page, TextStyle::body, text);
  label->setAlignment(Qt::AlignHCenter);
  column->addWidget(label);
  column->addStretch(1);
  // The page is named after its text, so assistive tools can announce what is loading.
  page->setAccessibleName(text);
  return page;
}

}  // namespace review_placeholders
