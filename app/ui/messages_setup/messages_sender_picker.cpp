/*
 * Lets the user choose which address Messages uses for new conversations. Each non-spontaneous
 * show and the Reload button call run without a selection, which asks the model for the offered
 * addresses. Clicking a row calls run with that address: the model selects it, then the options
 * are read back to check that the choice took. Every answer reaches finish through one end
 * callback, which also calls the host's refreshSender. render rebuilds the whole panel, its fixed
 * height included, from busy_, options_, error_ and changed_, and runs after each change to them.
 */
#include "app/ui/messages_setup/messages_sender_picker.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include <utility>

#include "app/ui/brand/brand.hpp"

namespace {

using MessagesSettingsSender::Failure;
using MessagesSettingsSender::Options;

constexpr int kSymbolSize = 16;
constexpr int kSpacing = 8;

// One offered address: its mark (filled when it is the one in use) and the
// address verbatim; the whole width is clickable.
class SenderRow final : public QAbstractButton {
 public:
  // Text, object name and accessible name all carry the address verbatim; only the painted text is
  // elided.
  SenderRow(const QString& address, bool selected, QWidget* parent) : QAbstractButton(parent), selected_(selected) {
    setText(address);
    setObjectName(address);
    setAccessibleName(address);
    setAccessibleDescription(selected ? QStringLiteral("Selected") : QString());
    setCheckable(false);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  bool selected() const { return selected_; }
  // Symbol names handed to symbolPixmap: a filled check circle for the address in use, an empty
  // circle otherwise.
  QString symbol() const { return selected_ ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"); }

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    // Width is mark, gap and full text, e.g. 16 + 8 + 200 = 224 for a 200-pixel address; height is
    // the taller of the mark and the font line, plus 6.
    return {kSymbolSize + kSpacing + metrics.horizontalAdvance(text()), std::max(kSymbolSize, metrics.height()) + 6};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // A pressed row is drawn at 60% opacity as its press feedback.
    if (isDown()) painter.setOpacity(0.6);
    const QColor tint = selected_ ? TidewickBrand::action.resolve() : secondaryLabel(palette());
    // The mark is centred vertically: in a 22-pixel row, the 16-pixel mark sits at y = 3.
    const QRect mark(0, (height() - kSymbolSize) / 2, kSymbolSize, kSymbolSize);
    painter.drawPixmap(mark, symbolPixmap(symbol(), tint, kSymbolSize, devicePixelRatioF()));
    const QRect area(kSymbolSize + kSpacing, 0, width() - kSymbolSize - kSpacing, height());
    painter.setPen(
        palette().color(isEnabled() || selected_ ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    // The text gets whatever width is left after the mark and the gap, and is shortened in the
    // middle when it does not fit.
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideMiddle, area.width()));
  }

 private:
  bool selected_;
};

// Every wrapped text in the picker comes from here; the wrapping is why render measures the height
// at the fixed width.
QLabel* textLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

MessagesSenderPicker::MessagesSenderPicker(AppModel& model, std::function<void()> refreshSender, QWidget* parent)
    : QWidget(parent), model_(model), refreshSender_(std::move(refreshSender)) {
  // A missing callback is replaced by a no-op, so end can call it unconditionally.
  if (!refreshSender_) refreshSender_ = [] {};
  // The original font is kept before setFont, so the headline style is derived from it rather than
  // from the callout font set next.
  const QFont body = font();
  setFont(textStyleFont(TextStyle::callout, body));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  column->setSpacing(10);

  auto* heading = textLabel(tr("New conversations from"), this);
  heading->setFont(textStyleFont(TextStyle::headline, body));
  column->addWidget(heading);
  column->addWidget(
      textLabel(tr("Choose the default number or email address for new conversations in Messages on this Mac."), this));
  existing_ = textLabel(tr("Existing conversations keep the number or email address used to start them."), this);
  column->addWidget(existing_);

  progress_ = new QWidget(this);
  auto* progressLine = new QHBoxLayout(progress_);
  progressLine->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new QProgressBar(progress_);
  spinner->setRange(0, 0);  // busy, no measure
  spinner->setTextVisible(false);
  spinner->setFixedSize(48, 8);
  progressLine->addWidget(spinner);
  progressLine->addWidget(textLabel(tr("Reading Messages settings\u2026"), progress_), 1);
  column->addWidget(progress_);

  list_ = new QWidget(this);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(2);
  column->addWidget(list_);

  // Stays empty until finish stores an error; render then sets its text and visibility.
  errorLabel_ = textLabel(QString(), this);
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(errorLabel_);
  changedLabel_ = textLabel(tr("Default updated for new conversations."), this);
  column->addWidget(changedLabel_);

  reload_ = new QPushButton(tr("Reload addresses"), this);
  // Reload reads the options again without changing the selection.
  connect(reload_, &QPushButton::clicked, this, [this] { run(std::nullopt); });
  column->addWidget(reload_, 0, Qt::AlignLeft);

  applyAppearance();
  render();
}

void MessagesSenderPicker::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each time the window shows it, not when the desktop merely restores it.
  if (!event->spontaneous()) run(std::nullopt);
}

void MessagesSenderPicker::run(std::optional<QString> selection) {
  // A run started while another is in progress is dropped, whether it comes from Reload, a row or
  // another show; render also disables the rows and Reload while busy_ is set.
  if (busy_) return;
  busy_ = true;
  // Clearing options_ and rendering before the model call removes the old rows and shows only the
  // progress line.
  error_.reset();
  changed_ = false;
  options_.reset();
  render();

  // The run goes on to its end when the picker is closed meanwhile: it still
  // has the model read the sender again.
  QPointer<MessagesSenderPicker> self(this);
  // The callback copies refreshSender_ rather than reading it through self, so it can still be
  // called after the picker is destroyed.
  auto end = [self, refresh = refreshSender_](Outcome outcome) {
    if (self) self->finish(std::move(outcome));
    refresh();
    // Messages came to the front while it was driven: bring the picker back.
    if (self && self->isVisible()) {
      self->window()->raise();
      self->window()->activateWindow();
    }
  };
  AppModel* model = &model_;
  // Shared by both paths: a plain load calls it at once, and a selection calls it after
  // selectSender succeeds.
  auto readBack = [model, selection, end] {
    model->availableSenderAddresses([selection, end](MessagesSettingsSender::OptionsResult result) {
      if (const auto* failure = std::get_if<Failure>(&result)) return end(Outcome::failed(failure->message()));
      const Options& options = std::get<Options>(result);
      // After a selection, the read-back must report that address as selected; any other answer
      // counts as a verification failure, even though selectSender reported success.
      if (selection && options.selected() != *selection) {
        return end(Outcome::failed(Failure{Failure::Kind::verification}.message()));
      }
      Outcome loaded;
      loaded.options = options;
      // changed is true only for a read-back that follows a selection, which makes the "Default
      // updated" line show; a plain reload leaves it hidden.
      loaded.changed = selection.has_value();
      end(loaded);
    });
  };
  if (!selection) return readBack();
  model_.selectSender(*selection, [readBack, end](SenderReadResult result) {
    // A failed selection is not read back.
    if (const auto* failure = std::get_if<Failure>(&result)) return end(Outcome::failed(failure->message()));
    readBack();
  });
}

void MessagesSenderPicker::finish(Outcome outcome) {
  options_ = std::move(outcome.options);
  error_ = std::move(outcome.error);
  changed_ = outcome.changed;
  // busy_ is cleared only here, so every later run is ignored until the model answers.
  busy_ = false;
  render();
}

void MessagesSenderPicker::render() {
  progress_->setVisible(busy_);

  // On every render, all rows are removed and deleted, then rebuilt from options_.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  list_->setVisible(options_.has_value());
  if (options_) {
    for (const QString& address : options_->addresses()) {
      const bool selected = address == options_->selected();
      auto* row = new SenderRow(address, selected, list_);
      // Rows can be clicked only while idle, and the address already in use never can, so clicking
      // it cannot start a selection of itself.
      row->setEnabled(!busy_ && !selected);
      // Each row captures its address by value, because the row itself is deleted on the next
      // render.
      connect(row, &QAbstractButton::clicked, this, [this, address] { run(address); });
      rows_->addWidget(row);
      // Shown now, not later from the event loop, so the height below counts it.
      row->show();
    }
  }

  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(error_.value_or(QString()));
  changedLabel_->setVisible(changed_);
  reload_->setEnabled(!busy_);
  // 400 wide, as tall as what shows: wrapped texts grow with their lines.
  layout()->activate();
  const QLayout& column = *layout();
  // Wrapped labels make the height depend on the width, so the height is asked for at the fixed
  // width; otherwise the plain size hint is used.
  setFixedHeight(column.hasHeightForWidth() ? column.totalHeightForWidth(kWidth) : column.totalSizeHint().height());
}

void MessagesSenderPicker::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyAppearance();
}

void MessagesSenderPicker::applyAppearance() {
  const auto recolour = [](QLabel* label, const QColor& colour) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colour);
    label->setPalette(colours);
  };
  const QColor secondary = secondaryLabel(palette());
  recolour(existing_, secondary);
  recolour(changedLabel_, secondary);
  // Errors use the system red, and the other recoloured labels use the secondary text colour.
  recolour(errorLabel_, kSystemRed.resolve());
}
