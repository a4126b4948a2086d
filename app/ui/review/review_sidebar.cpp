/*
 * The sidebar of conversations: a search field that feeds the model's search, a three-page stack
 * (list, loading, empty), and a footer with a note and a refresh button. refreshList rebuilds
 * every row from the model's filtered conversations, up to kVisibleLimit, then marks the model's
 * selection again. updatingSelection_ stays set while rows are cleared and reselected, so the
 * list's currentItemChanged handler doesn't call model_.select during a rebuild. Picking a row
 * maps the id stored in the row back to a conversation and selects it in the model.
 */
#include "app/ui/review/review_sidebar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/review/conversation_review_model.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/review/review_look.hpp"
#include "app/ui/review/review_placeholders.hpp"

namespace {

using review_look::iconLabel;
using review_look::textLabel;
using review_look::tint;

// One line of text cut with an ellipsis to the width it gets.
class ElidedLabel final : public QLabel {
 public:
  ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { setTextFormat(Qt::PlainText); }
  // A zero minimum width lets the layout squeeze the label below its text width, and paintEvent
  // then elides the text. QLabel's height is kept.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // The text is cut on the right to fit the current width, for example "Alexandra Rivers" into
    // "Alexandra Ri…".
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};

// One conversation of the sidebar.
QWidget* conversationRow(QWidget* parent, const ConversationReviewModel& model, const ReviewConversation& row) {
  auto* widget = new QWidget(parent);
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(8, 4, 8, 4);
  column->setSpacing(4);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  auto* title = new ElidedLabel(model.displayTitle(row), widget);
  title->setFont(textStyleFont(TextStyle::headline, widget->font()));
  titleLine->addWidget(title, 1);
  QString marker;
  // A pending count takes the place of the connected check, so a linked row with waiting messages
  // shows only the badge.
  if (row.pendingCount > 0) {
    auto* badge = new QLabel(QString::number(row.pendingCount), widget);
    QFont font = review_look::semibold(textStyleFont(TextStyle::caption, widget->font()));
    badge->setFont(font);
    // A corner radius of half the badge's height rounds its ends into a pill.
    const int height = QFontMetrics(font).height() + 4;
    badge->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: %1; border-radius: %2px; padding: 2px 7px; }")
            .arg(review_look::accent().name())
            .arg(height / 2));
    marker = QString::number(row.pendingCount) + QStringLiteral(" waiting messages");
    badge->setAccessibleName(marker);
    titleLine->addWidget(badge);
  } else if (row.linkedContactId) {
    auto* check = iconLabel(widget, QStringLiteral("checkmark.circle.fill"), review_look::green(), 14);
    marker = QStringLiteral("Connected");
    check->setAccessibleName(marker);
    titleLine->addWidget(check);
  }
  column->addLayout(titleLine);
  for (const QString& line : {row.handle, row.preview}) {
    auto* label = new ElidedLabel(line, widget);
    label->setFont(textStyleFont(TextStyle::caption, widget->font()));
    tint(label, secondaryLabel(label->palette()));
    column->addWidget(label);
  }
  // Example: "Title, 3 waiting messages, handle, preview". The marker is left out when there is
  // none.
  QStringList spoken{model.displayTitle(row)};
  if (!marker.isEmpty()) spoken << marker;
  spoken << row.handle << row.preview;
  widget->setAccessibleName(spoken.join(QStringLiteral(", ")));
  return widget;
}

}  // namespace

ReviewSidebar::ReviewSidebar(ConversationReviewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setMinimumWidth(260);
  setMaximumWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* heading = textLabel(this, TextStyle::headline, QStringLiteral("Conversations"));
  heading->setContentsMargins(12, 12, 12, 6);
  column->addWidget(heading);
  search_ = new QLineEdit(this);
  search_->setPlaceholderText(QStringLiteral("Find a conversation"));
  search_->setClearButtonEnabled(true);
  search_->setAccessibleName(QStringLiteral("Find a conversation"));
  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { model_.setSearch(text); });
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(12, 0, 12, 8);
  searchRow->addWidget(search_);
  column->addLayout(searchRow);

  listStack_ = new QStackedWidget(this);
  list_ = new QListWidget(listStack_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  QObject::connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // The item is null when the list is cleared or has no current row.
    if (updatingSelection_ || item == nullptr) return;
    const QString id = item->data(Qt::UserRole).toString();
    for (const ReviewConversation& conversation : model_.conversations()) {
      // An id that is no longer among the conversations selects nothing.
      if (conversation.id == id) return model_.select(conversation);
    }
  });
  listStack_->addWidget(list_);
  listStack_->addWidget(review_placeholders::progress(listStack_, QStringLiteral("Loading conversations\u2026")));
  listStack_->addWidget(review_placeholders::unavailable(
      listStack_, QStringLiteral("person.2"), QStringLiteral("No conversations to connect"),
      QStringLiteral("Tidewick lists eligible 1:1 conversations from Messages on this Mac.")));
  column->addWidget(listStack_, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(12, 12, 12, 12);
  footer_ = textLabel(this, TextStyle::caption, {}, true);
  footer->addWidget(footer_, 1);
  auto* refresh = new QToolButton(this);
  refresh->setAutoRaise(true);
  refresh->setIcon(QIcon(
      symbolPixmap(QStringLiteral("arrow.clockwise"), palette().color(QPalette::WindowText), 16, devicePixelRatioF())));
  refresh->setToolTip(QStringLiteral("Refresh conversations"));
  refresh->setAccessibleName(QStringLiteral("Refresh conversations"));
  QObject::connect(refresh, &QToolButton::clicked, this, [this] { model_.reload(); });
  footer->addWidget(refresh);
  column->addLayout(footer);
}

void ReviewSidebar::refreshList() {
  updatingSelection_ = true;
  list_->clear();
  // One filtering serves the rows, the footer and the empty state.
  const std::vector<ReviewConversation> filtered = model_.filteredConversations();
  // Only the first kVisibleLimit filtered conversations become rows.
  const std::size_t shown = std::min(filtered.size(), ConversationReviewModel::kVisibleLimit);
  for (auto row = filtered.begin(); row != filtered.begin() + static_cast<std::ptrdiff_t>(shown); ++row) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, row->id);
    QWidget* widget = conversationRow(list_, model_, *row);
    // The row widget's size hint sets the item height, so both caption lines fit.
    item->setSizeHint(widget->sizeHint());
    list_->setItemWidget(item, widget);
  }
  updatingSelection_ = false;
  markSelection();
  // Example: 250 filtered conversations give "Showing 100 of 250. Search to narrow."
  footer_->setText(filtered.size() > shown ? QStringLiteral("Showing 100 of %1. Search to narrow.").arg(filtered.size())
                                           : QStringLiteral("Only 1:1 conversations"));
  // setText emits textChanged, which would call setSearch again, so it runs only when the field
  // and the model differ.
  if (search_->text() != model_.search()) search_->setText(model_.search());
  refreshState(filtered.empty());
}

void ReviewSidebar::markSelection() {
  updatingSelection_ = true;
  QListWidgetItem* current = nullptr;
  for (int index = 0; index < list_->count(); ++index) {
    // The last item whose stored id equals the model's selected id becomes current.
    if (model_.selectedId() == list_->item(index)->data(Qt::UserRole).toString()) current = list_->item(index);
  }
  if (current) {
    list_->setCurrentItem(current);
  } else {
    // When the selected conversation is not among the rows, both the current item and the
    // highlight are cleared.
    list_->setCurrentItem(nullptr);
    list_->clearSelection();
  }
  updatingSelection_ = false;
}

void ReviewSidebar::refreshState(bool noneFound) {
  // The loading page appears only while nothing has loaded yet; a reload with conversations
  // present keeps the list. The empty page appears once loading is over and the filter matches
  // nothing, including a search with no hits. Indices follow the order of addWidget in the
  // constructor.
  if (model_.isLoading() && model_.conversations().empty()) {
    listStack_->setCurrentIndex(1);
  } else if (!model_.isLoading() && noneFound) {
    listStack_->setCurrentIndex(2);
  } else {
    listStack_->setCurrentIndex(0);
  }
}
