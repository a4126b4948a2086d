/*
 * Builds the paired-Mac menu once and then updates it in place. The constructor creates the action
 * rows inside a TidewickMenu frame and wires each click to one of the host's Actions. setInputs
 * copies the host's values into inputs_ and pushes them to the header, the permissions button, the
 * CRM row and the review row. indicator() derives the header dot's colour from inputs_, so it is
 * recomputed on every setInputs and again on each appearance change.
 */
#include "app/ui/panel/paired_transport_menu.hpp"

#include <QBoxLayout>
#include <QPushButton>

#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/menu_row.hpp"
#include "app/ui/brand/primary_button_style.hpp"
#include "app/ui/brand/tidewick_header.hpp"
#include "app/ui/panel/tidewick_menu.hpp"

namespace {

// The indicator compares the status text with this string. The dot takes the online colour only
// when the host passes exactly "Connected"; any other status, such as "Pairing…", falls through to
// the secondary label colour.
const QString kConnected = QStringLiteral("Connected");

}  // namespace

PairedTransportMenu::PairedTransportMenu(const Inputs& inputs, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  reviewPermissions_ = new QPushButton(QStringLiteral("Review permissions…"), content);
  TidewickPrimaryButtonStyle::apply(reviewPermissions_);
  connect(reviewPermissions_, &QPushButton::clicked, this, [this] { actions_.review(); });
  column->addWidget(reviewPermissions_, 0, Qt::AlignLeft);

  openConversations_ =
      new MenuRow(QStringLiteral("Open Conversations"), QStringLiteral("arrow.up.right.square"), content);
  connect(openConversations_, &QAbstractButton::clicked, this, [this] { actions_.openCRM(); });
  column->addWidget(openConversations_, 0, Qt::AlignLeft);

  // Starts with no text. setInputs fills it only when there is something to review, and hides the
  // row otherwise.
  reviewConversations_ = new MenuRow(QString(), QStringLiteral("tray"), content);
  connect(reviewConversations_, &QAbstractButton::clicked, this, [this] { actions_.openReview(); });
  column->addWidget(reviewConversations_, 0, Qt::AlignLeft);

  auto* settings = new MenuRow(QStringLiteral("Settings…"), QStringLiteral("gearshape"), content);
  connect(settings, &QAbstractButton::clicked, this, [this] { actions_.openSettings(); });
  column->addWidget(settings, 0, Qt::AlignLeft);

  auto* help = new MenuRow(QStringLiteral("Help & Support…"), QStringLiteral("questionmark.circle"), content);
  connect(help, &QAbstractButton::clicked, this, [this] { actions_.openHelp(); });
  column->addWidget(help, 0, Qt::AlignLeft);

  // The header's detail and status start empty and the indicator unset until setInputs below fills
  // them, so menu_ must exist before that call.
  menu_ = new TidewickMenu(QString(), QString(), std::nullopt, content, this);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->addWidget(menu_);
  // Runs only after every row exists, because setInputs touches each of them.
  setInputs(inputs);
  // The secondary colour of the dot depends on the appearance.
  connect(&AppearanceWatcher::shared(), &AppearanceWatcher::changed, this,
          [this] { menu_->header().setIndicator(indicator()); });
}

// Only exactly 1 gets the singular; 0 gives "Review 0 conversations", though setInputs never shows
// the row for counts below 1.
QString PairedTransportMenu::reviewLabel(int count) {
  if (count == 1) return QStringLiteral("Review 1 conversation");
  return QStringLiteral("Review ") + QString::number(count) + QStringLiteral(" conversations");
}

// Attention outranks the connection state, so with needsAttention set even a "Connected" status
// shows the warning colour.
QColor PairedTransportMenu::indicator() const {
  if (inputs_.needsAttention) return TidewickBrand::warning.resolve();
  if (inputs_.status == kConnected) return TidewickBrand::online.resolve();
  return secondaryLabel(palette());
}

void PairedTransportMenu::setInputs(const Inputs& inputs) {
  inputs_ = inputs;
  menu_->header().setDetail(inputs_.account);
  menu_->header().setStatus(inputs_.status);
  menu_->header().setIndicator(indicator());
  reviewPermissions_->setVisible(!inputs_.permissionsReady);
  openConversations_->setEnabled(inputs_.canOpenCRM);
  // A missing count is treated as 0, which hides the review row; a count of 3 shows it as "Review
  // 3 conversations".
  const int count = inputs_.pendingReviewCount.value_or(0);
  reviewConversations_->setVisible(count > 0);
  if (count > 0) reviewConversations_->setText(reviewLabel(count));
}
