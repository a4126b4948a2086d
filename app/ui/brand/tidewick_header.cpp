/*
 * Builds a header bar: a top row with the wordmark, expanding space and a status group made of a
 * dot and a right-aligned label, and below it a detail label that hides while empty. The setters
 * change the child widgets in place. The dot reads the header's own indicator_ through a
 * reference, so setIndicator changes what the dot paints on its next repaint. applyAppearance
 * recolours the text in the brand caption colour at construction and whenever the shared
 * AppearanceWatcher reports a change, while paintEvent fills the background with the brand header
 * colour.
 */
#include "app/ui/brand/tidewick_header.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainter>

#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/tidewick_wordmark.hpp"

namespace {

class IndicatorDot final : public QWidget {
 public:
  // colour_ binds to the optional passed in, which here is the header's indicator_; the dot is a
  // descendant of the header and is deleted with it.
  explicit IndicatorDot(const std::optional<QColor>& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(8, 8);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // With no colour nothing is drawn, though setIndicator also hides the dot in that case.
    if (!colour_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*colour_);
    painter.drawEllipse(QRectF(rect()));
  }

 private:
  const std::optional<QColor>& colour_;
};

}  // namespace

TidewickHeader::TidewickHeader(const QString& detail, const QString& status, std::optional<QColor> indicator,
                               QWidget* parent)
    : QWidget(parent), indicator_(indicator) {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(5);
  column->setContentsMargins(16, 12, 16, 12);

  auto* top = new QHBoxLayout;
  top->addWidget(new TidewickWordmark(this), 0, Qt::AlignVCenter);
  // The spacer's 12 px minimum keeps the status group at least that far from the wordmark while it
  // takes up all spare width.
  top->addSpacerItem(new QSpacerItem(12, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

  statusGroup_ = new QWidget(this);
  auto* group = new QHBoxLayout(statusGroup_);
  group->setContentsMargins(0, 0, 0, 0);
  group->setSpacing(5);
  // Passing the member indicator_, not the constructor argument, lets the dot see every later
  // setIndicator.
  dot_ = new IndicatorDot(indicator_, statusGroup_);
  status_ = new QLabel(statusGroup_);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont statusFont = textStyleFont(TextStyle::callout, font());
  statusFont.setWeight(QFont::Medium);
  status_->setFont(statusFont);
  group->addWidget(dot_, 0, Qt::AlignVCenter);
  group->addWidget(status_);
  top->addWidget(statusGroup_, 0, Qt::AlignVCenter);
  column->addLayout(top);

  detail_ = new QLabel(this);
  detail_->setTextFormat(Qt::PlainText);
  detail_->setWordWrap(true);
  detail_->setFont(textStyleFont(TextStyle::callout, font()));
  column->addWidget(detail_);

  // The setters dereference the child widgets, so they must run after all of them exist.
  setDetail(detail);
  setStatus(status);
  setIndicator(indicator);
  applyAppearance();
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this, &TidewickHeader::applyAppearance);
}

void TidewickHeader::setDetail(const QString& detail) {
  detail_->setText(detail);
  detail_->setVisible(!detail.isEmpty());
}

void TidewickHeader::setStatus(const QString& status) {
  status_->setText(status);
  // Naming the group gives a screen reader the status as one item covering both the dot and the
  // label.
  statusGroup_->setAccessibleName(status);
}

void TidewickHeader::setIndicator(std::optional<QColor> indicator) {
  indicator_ = indicator;
  dot_->setVisible(indicator_.has_value());
  // Nothing the dot itself watches changes when only the colour does, so it is asked to repaint
  // explicitly.
  dot_->update();
}

void TidewickHeader::applyAppearance() {
  QPalette colours = palette();
  // WindowText set on the header is inherited by child labels that have no colour of their own,
  // such as the status and detail labels.
  colours.setColor(QPalette::WindowText, TidewickBrand::caption.resolve());
  setPalette(colours);
  update();
}

// The whole rect is refilled with a freshly resolved colour on each paint, so the update() in
// applyAppearance is enough to show a new appearance.
void TidewickHeader::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), TidewickBrand::header.resolve()); }
