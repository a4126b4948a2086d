/*
 * Builds the "New conversations from" row: a heading, a middle-elided address, a single button and
 * a context menu on one line, then a last-seen line and a fixed caption. The host supplies the
 * account file's address and issue, the Settings observation and two optional actions, either
 * through the constructor or through setSender. From these, refresh derives every visible text,
 * the tooltip and what the button does. refresh also runs on each show, and a paint that finds the
 * shown address out of date queues another one. Colours follow the palette through
 * applyAppearance.
 */
#include "app/ui/messages_setup/messages_default_sender_view.hpp"

#include <QBoxLayout>
#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <utility>

#include "app/ui/brand/brand.hpp"

// One line of selectable text that gives up its middle when it is too narrow,
// so both ends of a long address stay readable.
class MiddleElidedLabel final : public QLabel {
 public:
  explicit MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ignored horizontally lets the layout give the label any width, even less than its text
    // needs, while sizeHint still asks for the full text; this is what makes the address the part
    // of the line that shrinks.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

  void setFullText(const QString& text) {
    full_ = text;
    // The accessible name keeps the whole text, so assistive tools read the full address rather
    // than the elided one.
    setAccessibleName(text);
    elide();
  }
  const QString& fullText() const { return full_; }

  QSize sizeHint() const override {
    return {QFontMetrics(font()).horizontalAdvance(full_), QLabel::sizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  // Runs both on new text and on each resize, since the shortened text depends on both; the width
  // is clamped so a negative value is never passed to elidedText.
  void elide() { setText(QFontMetrics(font()).elidedText(full_, Qt::ElideMiddle, std::max(0, width()))); }

  // The unshortened text; setText only ever receives its elided form.
  QString full_;
};

namespace {

const QString kAddressHelp =
    QStringLiteral("The default for new conversations in Messages on this Mac. Right-click to open Messages settings.");

// "Nov 14, 2023 10:13 PM" in the user's time zone: an abbreviated date (month
// names in the user's language, US order) and the locale's short time.
QString lastSeenTime(std::int64_t ms) {
  const QLocale locale;
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  // Some locales' short time still carries seconds: hours and minutes only.
  QString time = locale.timeFormat(QLocale::ShortFormat);
  // Removes each seconds field together with the separator run before it: in "h:mm:ss a" the run
  // ":ss" goes, leaving "h:mm a"; a format with no s is left as it is.
  time.remove(QRegularExpression(QStringLiteral("[^Hhm]*s+")));
  return locale.toString(at.date(), QStringLiteral("MMM d, yyyy")) + QLatin1Char(' ') +
         locale.toString(at.time(), time);
}

}  // namespace

MessagesDefaultSenderView::MessagesDefaultSenderView(platform::Clock& clock, std::optional<QString> address,
                                                     std::optional<QString> issue,
                                                     SettingsSenderObservation observation,
                                                     std::function<void()> openSettings,
                                                     std::function<void()> changeSender, QWidget* parent)
    : QWidget(parent),
      clock_(clock),
      address_(std::move(address)),
      issue_(std::move(issue)),
      observation_(std::move(observation)),
      openSettings_(std::move(openSettings)),
      changeSender_(std::move(changeSender)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);

  // The sender line: its help and context menu belong to the whole line.
  senderLine_ = new QWidget(this);
  senderLine_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(senderLine_, &QWidget::customContextMenuRequested, this, &MessagesDefaultSenderView::showContextMenu);
  auto* line = new QHBoxLayout(senderLine_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  heading_ = new QLabel(tr("New conversations from"), senderLine_);
  heading_->setTextFormat(Qt::PlainText);
  heading_->setFont(textStyleFont(TextStyle::callout, font()));
  // Never shortened: the address gives way first.
  heading_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  line->addWidget(heading_, 0, Qt::AlignBaseline);
  addressLabel_ = new MiddleElidedLabel(senderLine_);
  addressLabel_->setFont(textStyleFont(TextStyle::callout, font()));
  // Right-clicking the address opens the line's menu, not the label's own.
  addressLabel_->setContextMenuPolicy(Qt::NoContextMenu);
  line->addWidget(addressLabel_, 1, Qt::AlignBaseline);
  button_ = new QPushButton(senderLine_);
  button_->setFont(textStyleFont(TextStyle::caption, font()));
  button_->setFlat(true);
  button_->setCursor(Qt::PointingHandCursor);
  // The one clicked connection calls whatever refresh last stored in buttonAction_, so the button
  // can switch between checking and changing without being reconnected.
  connect(button_, &QPushButton::clicked, this, [this] {
    if (buttonAction_) buttonAction_();
  });
  line->addWidget(button_, 0, Qt::AlignBaseline);
  column->addWidget(senderLine_);
  contextMenu_ = new QMenu(senderLine_);
  // The menu gets an item only when an openSettings action was given; without one it stays empty,
  // and showContextMenu never opens it.
  if (openSettings_) contextMenu_->addAction(tr("Open Messages Settings"), this, [this] { openSettings_(); });

  lastSeen_ = new QLabel(this);
  lastSeen_->setTextFormat(Qt::PlainText);
  lastSeen_->setFont(textStyleFont(TextStyle::caption, font()));
  column->addWidget(lastSeen_);

  caption_ = new QLabel(tr("Existing conversations keep the number or email address used to start them."), this);
  caption_->setTextFormat(Qt::PlainText);
  caption_->setFont(textStyleFont(TextStyle::caption, font()));
  caption_->setWordWrap(true);
  column->addWidget(caption_);

  // Colours are set first, then refresh fills the labels and the button from the values handed in.
  applyAppearance();
  refresh();
}

void MessagesDefaultSenderView::setSender(std::optional<QString> address, std::optional<QString> issue,
                                          SettingsSenderObservation observation) {
  address_ = std::move(address);
  issue_ = std::move(issue);
  observation_ = std::move(observation);
  // All three values are replaced together, and the row changes only through refresh.
  refresh();
}

std::optional<QString> MessagesDefaultSenderView::displayedAddress() const {
  // A fresh read of Messages Settings wins; the two sources are never compared.
  if (auto fresh = observation_.currentAddress(clock_.wallMs())) return fresh;
  return address_;
}

// A failed Settings read is reported before the account file's issue, joined to it by a line
// break; with neither, a fixed fallback text is used.
QString MessagesDefaultSenderView::displayedIssue() const {
  if (observation_.result) {
    if (const auto* failure = std::get_if<MessagesSettingsSender::Failure>(&*observation_.result)) {
      return issue_ ? failure->message() + QLatin1Char('\n') + *issue_ : failure->message();
    }
  }
  return issue_.value_or(QStringLiteral("Selected address unavailable."));
}

QString MessagesDefaultSenderView::senderHelp() const { return senderLine_->toolTip(); }

void MessagesDefaultSenderView::refresh() {
  // Everything below is derived from shown_, so it is stored first.
  shown_ = displayedAddress();
  addressLabel_->setFullText(shown_.value_or(QStringLiteral("Unavailable")));
  // The tooltip explains the address when there is one, and otherwise says why there is none.
  senderLine_->setToolTip(shown_ ? kAddressHelp : displayedIssue());

  // With no address and an openSettings action, the button offers to check in Messages; otherwise
  // it offers changeSender if there is one; otherwise it hides. With an address but no
  // changeSender, it hides even when openSettings exists.
  if (!shown_ && openSettings_) {
    button_->setText(tr("Check in Messages\u2026"));
    buttonAction_ = openSettings_;
  } else if (changeSender_) {
    button_->setText(tr("Change\u2026"));
    buttonAction_ = changeSender_;
  } else {
    buttonAction_ = nullptr;
  }
  button_->setVisible(buttonAction_ != nullptr);

  const auto& selection = observation_.lastSelection;
  // The last known selection appears only while the row shows no current address.
  lastSeen_->setVisible(!shown_ && selection.has_value());
  if (!shown_ && selection) {
    lastSeen_->setText(tr("Last seen ") + lastSeenTime(selection->at) + QStringLiteral(" \u00B7 ") +
                       selection->address);
  }
}

void MessagesDefaultSenderView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // A Settings read that went stale since the last refresh gives way at
  // this drawing; the labels change after it, not in the middle of it.
  if (displayedAddress() != shown_) QTimer::singleShot(0, this, &MessagesDefaultSenderView::refresh);
}

void MessagesDefaultSenderView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void MessagesDefaultSenderView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The label and button colours are taken from the palette, so they must be set again whenever it
  // changes.
  if (event->type() == QEvent::PaletteChange) applyAppearance();
}

void MessagesDefaultSenderView::applyAppearance() {
  const QColor secondary = secondaryLabel(palette());
  // Heading, last-seen line and caption use the secondary text colour; the address keeps the
  // normal one.
  for (QLabel* label : {heading_, lastSeen_, caption_}) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, secondary);
    label->setPalette(colours);
  }
  QPalette link = button_->palette();
  // The flat button draws its text in the brand's action colour, like a link.
  link.setColor(QPalette::ButtonText, TidewickBrand::action.resolve());
  button_->setPalette(link);
}

// at is in senderLine_'s coordinates, as customContextMenuRequested reports it, and is mapped to
// screen coordinates for popup.
void MessagesDefaultSenderView::showContextMenu(const QPoint& at) {
  // A menu without items does not open.
  if (!contextMenu_->isEmpty()) contextMenu_->popup(senderLine_->mapToGlobal(at));
}
