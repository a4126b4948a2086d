/*
 * Draws the permissions walkthrough: a step list on the left with one row per entry of
 * kAllMacPermissions, and on the right a stack of two forms, one for the current step and one for
 * when every check has passed. setInputs is the only path from state to screen. It stores the
 * inputs, marks each row from MacPermissions and its next(), and fills or switches the forms.
 * Clicks go back out through the Actions callbacks, each checked for emptiness before the call, so
 * a panel built with default Actions ignores clicks.
 */
#include "app/ui/permissions/permissions_panel.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>

#include "app/model/common/raw_values.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/menu_row.hpp"
#include "app/ui/brand/primary_button_style.hpp"
#include "app/ui/brand/tidewick_wordmark.hpp"

// One permission of the step list: its mark, its name and an arrow; a click
// opens its page of System Settings, granted or not.
class PermissionStepRow final : public QAbstractButton {
 public:
  // granted means the permission is allowed, current marks the step next() returns, and missing
  // covers every other step.
  enum class Mark { granted, current, missing };

  PermissionStepRow(MacPermission permission, QWidget* parent) : QAbstractButton(parent) {
    // The row's text is the permission's raw value; it feeds the accessible name, the size hint
    // and the painted label.
    setText(toRaw(permission));
    setAccessibleName(QStringLiteral("Open ") + text() + QStringLiteral(" settings"));
    setToolTip(QStringLiteral("Open in System Settings"));
    // Tab focus only, so clicking a row does not pull keyboard focus away from the form's buttons.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  void setMark(Mark mark) {
    mark_ = mark;
    // The step's value for screen readers.
    setAccessibleDescription(mark == Mark::granted ? QStringLiteral("Allowed") : QStringLiteral("Required"));
    QFont weight = font();
    // Only the current step is semi-bold. Changing the font also changes the text width sizeHint
    // measures.
    weight.setWeight(mark == Mark::current ? QFont::DemiBold : QFont::Normal);
    setFont(weight);
    update();
  }
  Mark mark() const { return mark_; }

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    // The width adds the mark, spacing, text, kMinimumGap and arrow. The height is the larger of
    // the symbol and one text line, so a large font makes the row taller than the mark.
    return {
        MenuRow::kSymbolSize + 2 * MenuRow::kSpacing + metrics.horizontalAdvance(text()) + kMinimumGap + arrowSize(),
        std::max(MenuRow::kSymbolSize, metrics.height())};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Dims the whole row while the mouse is held down, as click feedback.
    if (isDown()) painter.setOpacity(0.6);
    // Passed to symbolPixmap so the symbols render at the screen's pixel density.
    const qreal ratio = devicePixelRatioF();
    // Centres the mark vertically: a row 24 high with a symbol 16 high puts the mark at y 4.
    const int top = (height() - MenuRow::kSymbolSize) / 2;
    const QRect markArea(0, top, MenuRow::kSymbolSize, MenuRow::kSymbolSize);
    switch (mark_) {
      case Mark::granted:
        painter.drawPixmap(markArea, symbolPixmap(QStringLiteral("checkmark.circle.fill"),
                                                  TidewickBrand::online.resolve(), MenuRow::kSymbolSize, ratio));
        break;
      case Mark::current:
        painter.drawPixmap(markArea, symbolPixmap(QStringLiteral("circle.inset.filled"),
                                                  TidewickBrand::action.resolve(), MenuRow::kSymbolSize, ratio));
        break;
      case Mark::missing:
        painter.drawPixmap(
            markArea, symbolPixmap(QStringLiteral("circle"), secondaryLabel(palette()), MenuRow::kSymbolSize, ratio));
        break;
    }
    const int arrow = arrowSize();
    // The arrow sits flush with the right edge and is centred vertically like the mark.
    const QRect arrowArea(width() - arrow, (height() - arrow) / 2, arrow, arrow);
    painter.drawPixmap(arrowArea,
                       symbolPixmap(QStringLiteral("arrow.up.right"), TidewickBrand::caption.resolve(), arrow, ratio));
    // The text fills the space between mark and arrow, keeps kMinimumGap before the arrow, and is
    // elided with an ellipsis when the name does not fit.
    const QRect textArea(MenuRow::kSymbolSize + MenuRow::kSpacing, 0,
                         width() - MenuRow::kSymbolSize - MenuRow::kSpacing - arrow - kMinimumGap, height());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textArea.width()));
  }

 private:
  // Pixels between the end of the text and the arrow; sizeHint and paintEvent both reserve this
  // space.
  static constexpr int kMinimumGap = 4;
  // The arrow is drawn at the caption style's size.
  int arrowSize() const { return QFontMetrics(textStyleFont(TextStyle::caption, font())).ascent(); }

  // Every row starts as missing until the constructor's setInputs marks it.
  Mark mark_ = Mark::missing;
};

namespace {

// Plain text keeps a message containing < or & from being read as markup. Word wrap lets long text
// grow in height inside the panel's fixed width.
QLabel* wrappingLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QFont bold(QFont font) {
  font.setWeight(QFont::Bold);
  return font;
}

}  // namespace

// Each case returns, so the empty string at the end is reached only by a value outside the three
// enumerators.
QString PermissionsPanel::title(MacPermission permission) {
  switch (permission) {
    case MacPermission::disk:
      return QStringLiteral("Read Messages on this Mac");
    case MacPermission::automation:
      return QStringLiteral("Send through Messages");
    case MacPermission::accessibility:
      return QStringLiteral("Use Messages controls");
  }
  return {};
}

// The disk text depends on whether the database could be verified. The automation text depends on
// the automation state, and any state not listed gets the generic request. Accessibility has a
// single text.
QString PermissionsPanel::detail(MacPermission permission, const MacPermissions& permissions) {
  switch (permission) {
    case MacPermission::disk:
      if (permissions.disk == DiskReadStatus::unavailable) {
        return QStringLiteral(
            "Tidewick couldn’t verify the Messages database. Open Messages, finish signing in, then check again.");
      }
      return QStringLiteral(
          "Turn on Tidewick in Full Disk Access to sync replies and verify sends. If macOS asks you to quit and "
          "reopen Tidewick, setup will resume here.");
    case MacPermission::automation:
      switch (permissions.automation) {
        case MessagesAutomation::denied:
          return QStringLiteral("Open Automation, expand Tidewick, and turn on Messages.");
        case MessagesAutomation::messagesClosed:
          return QStringLiteral("Open Messages so Tidewick can check whether it has permission to send.");
        case MessagesAutomation::unavailable:
          return QStringLiteral(
              "Tidewick couldn’t verify permission to control Messages. Open Messages and check again.");
        default:
          return QStringLiteral("Allow Tidewick to control Messages so it can send messages from your CRM.");
      }
    case MacPermission::accessibility:
      return QStringLiteral(
          "Turn on Tidewick under Accessibility or Device Control and Data Access so it can select a sending address "
          "in Messages.");
  }
  return {};
}

// Follows the same cases as detail, so the button names what the text asks for: when the database
// is unavailable, the detail asks the user to open Messages and the button reads "Open Messages".
QString PermissionsPanel::actionName(MacPermission permission, const MacPermissions& permissions) {
  switch (permission) {
    case MacPermission::disk:
      return permissions.disk == DiskReadStatus::unavailable ? QStringLiteral("Open Messages")
                                                             : QStringLiteral("Open Full Disk Access");
    case MacPermission::automation:
      switch (permissions.automation) {
        case MessagesAutomation::denied:
          return QStringLiteral("Open Automation");
        case MessagesAutomation::messagesClosed:
        case MessagesAutomation::unavailable:
          return QStringLiteral("Open Messages");
        default:
          return QStringLiteral("Allow Messages…");
      }
    case MacPermission::accessibility:
      return QStringLiteral("Open System Settings");
  }
  return {};
}

PermissionsPanel::PermissionsPanel(const Inputs& inputs, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  // The panel never resizes to its content; wrapped labels take their height within this box.
  setFixedSize(kWidth, kHeight);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);

  // The step list, on the header colour.
  stepList_ = new QWidget(this);
  // The step list is a fixed 210 wide, and the right side, added with stretch 1, takes the rest of
  // kWidth apart from the divider.
  stepList_->setFixedWidth(210);
  // Auto-fill makes the step list paint its Window colour, which applyAppearance sets to the
  // header colour.
  stepList_->setAutoFillBackground(true);
  auto* steps = new QVBoxLayout(stepList_);
  steps->setContentsMargins(20, 20, 20, 20);
  steps->setSpacing(18);
  steps->addWidget(new TidewickWordmark(stepList_), 0, Qt::AlignLeft);
  auto* heading = new QLabel(QStringLiteral("Required permissions"), stepList_);
  heading->setFont(textStyleFont(TextStyle::headline, font()));
  steps->addWidget(heading);
  // rows_ follows the order of kAllMacPermissions, and setInputs uses the same index to mark each
  // row.
  for (std::size_t i = 0; i < kAllMacPermissions.size(); ++i) {
    const MacPermission permission = kAllMacPermissions[i];
    rows_[i] = new PermissionStepRow(permission, stepList_);
    // The permission is captured by value, so each row opens its own page whichever step is
    // current.
    connect(rows_[i], &QAbstractButton::clicked, this, [this, permission] {
      if (actions_.openSettings) actions_.openSettings(permission);
    });
    steps->addWidget(rows_[i]);
  }
  steps->addStretch(1);
  columns->addWidget(stepList_);
  columns->addWidget(new Divider(Qt::Vertical, this));

  // The current step.
  auto* right = new QWidget(this);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(24, 24, 24, 24);
  rightColumn->setSpacing(12);
  // Only one of passedForm_ and stepForm_ shows at a time; setInputs picks which.
  forms_ = new QStackedWidget(right);
  rightColumn->addWidget(forms_, 1);

  passedForm_ = new QWidget(forms_);
  auto* passed = new QVBoxLayout(passedForm_);
  passed->setContentsMargins(0, 0, 0, 0);
  passed->setSpacing(12);
  passedMark_ = new QLabel(passedForm_);
  passed->addWidget(passedMark_, 0, Qt::AlignLeft);
  auto* passedTitle = wrappingLabel(passedForm_);
  passedTitle->setText(QStringLiteral("All permission checks passed"));
  passedTitle->setFont(bold(textStyleFont(TextStyle::title2, font())));
  passed->addWidget(passedTitle);
  auto* passedHint = wrappingLabel(passedForm_);
  passedHint->setText(QStringLiteral("Select a permission to review it in System Settings."));
  passed->addWidget(passedHint);
  passed->addStretch(1);
  auto* done = new QPushButton(QStringLiteral("Done"), passedForm_);
  TidewickPrimaryButtonStyle::apply(done);
  connect(done, &QPushButton::clicked, this, [this] {
    if (actions_.done) actions_.done();
  });
  passed->addWidget(done, 0, Qt::AlignLeft);
  forms_->addWidget(passedForm_);

  stepForm_ = new QWidget(forms_);
  auto* step = new QVBoxLayout(stepForm_);
  step->setContentsMargins(0, 0, 0, 0);
  step->setSpacing(12);
  caption_ = wrappingLabel(stepForm_);
  step->addWidget(caption_);
  stepTitle_ = wrappingLabel(stepForm_);
  stepTitle_->setFont(bold(textStyleFont(TextStyle::title2, font())));
  step->addWidget(stepTitle_);
  stepDetail_ = wrappingLabel(stepForm_);
  stepDetail_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  step->addWidget(stepDetail_);
  primary_ = new QPushButton(stepForm_);
  TidewickPrimaryButtonStyle::apply(primary_);
  connect(primary_, &QPushButton::clicked, this, [this] {
    // The step is read from the stored inputs at click time, so the button acts on the step the
    // latest setInputs showed. With no step pending, it does nothing.
    const auto current = inputs_.permissions.next();
    if (current && actions_.perform) actions_.perform(*current);
  });
  step->addWidget(primary_, 0, Qt::AlignLeft);
  step->addStretch(1);
  auto* checkAgain = new QPushButton(QStringLiteral("Check again"), stepForm_);
  checkAgain->setAutoDefault(false);
  connect(checkAgain, &QPushButton::clicked, this, [this] {
    if (actions_.refresh) actions_.refresh();
  });
  step->addWidget(checkAgain, 0, Qt::AlignLeft);
  forms_->addWidget(stepForm_);

  // Placed below the stack, so an action error shows under either form.
  actionError_ = wrappingLabel(right);
  actionError_->setFont(textStyleFont(TextStyle::callout, font()));
  rightColumn->addWidget(actionError_);
  columns->addWidget(right, 1);

  applyAppearance();
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this, &PermissionsPanel::applyAppearance);
  setInputs(inputs);
}

void PermissionsPanel::setInputs(const Inputs& inputs) {
  inputs_ = inputs;
  const MacPermissions& permissions = inputs_.permissions;
  // next() gives the step to show, or nothing when none is left, which selects the passed form
  // below.
  const std::optional<MacPermission> current = permissions.next();
  for (std::size_t i = 0; i < kAllMacPermissions.size(); ++i) {
    const MacPermission permission = kAllMacPermissions[i];
    // Granted is checked first, then whether this is the current step, so each row gets exactly
    // one mark.
    rows_[i]->setMark(permissions.granted(permission) ? PermissionStepRow::Mark::granted
                      : permission == current         ? PermissionStepRow::Mark::current
                                                      : PermissionStepRow::Mark::missing);
  }
  if (current) {
    // repairing changes only the caption; the title, detail and button come from the permission
    // state.
    caption_->setText(inputs_.repairing ? QStringLiteral("Review permissions") : QStringLiteral("Set up this Mac"));
    stepTitle_->setText(title(*current));
    stepDetail_->setText(detail(*current, permissions));
    primary_->setText(actionName(*current, permissions));
    // Disabled only while an automation check runs and automation is the current step; any other
    // step's button stays clickable during a check.
    primary_->setEnabled(!(*current == MacPermission::automation && inputs_.checking));
    forms_->setCurrentWidget(stepForm_);
  } else {
    // The step form's labels keep their last text but are not shown.
    forms_->setCurrentWidget(passedForm_);
  }
  actionError_->setText(inputs_.actionError.value_or(QString()));
  // Visibility follows whether an error is present, not whether it is empty, so an empty message
  // still shows an empty label.
  actionError_->setVisible(inputs_.actionError.has_value());
}

void PermissionsPanel::applyAppearance() {
  QPalette colours = palette();
  const QColor title = TidewickBrand::title.resolve();
  for (const auto role : {QPalette::WindowText, QPalette::Text}) {
    colours.setColor(QPalette::Active, role, title);
    colours.setColor(QPalette::Inactive, role, title);
  }
  colours.setColor(QPalette::Highlight, TidewickBrand::action.resolve());
  colours.setColor(QPalette::Link, TidewickBrand::action.resolve());
  setPalette(colours);

  QPalette list = stepList_->palette();
  // Reaches the step list through its auto-filled background.
  list.setColor(QPalette::Window, TidewickBrand::header.resolve());
  stepList_->setPalette(list);

  QPalette secondary = caption_->palette();
  // secondaryLabel reads the palette that was just set, so the caption follows the new appearance.
  secondary.setColor(QPalette::WindowText, secondaryLabel(palette()));
  caption_->setPalette(secondary);

  QPalette red = actionError_->palette();
  red.setColor(QPalette::WindowText, kSystemRed.resolve());
  actionError_->setPalette(red);

  // The passed mark is as tall as a large-title line. It is rebuilt on each appearance change
  // because its colour is resolved into the pixmap.
  const int markSize = QFontMetrics(textStyleFont(TextStyle::largeTitle, font())).height();
  passedMark_->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), TidewickBrand::online.resolve(),
                                      markSize, devicePixelRatioF()));
  update();
}

// Fills the whole panel with the surface colour; the step list paints its header colour over its
// part.
void PermissionsPanel::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), TidewickBrand::surface.resolve()); }
