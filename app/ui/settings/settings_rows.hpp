// The rows the settings window's sections are made of: value rows, check
// boxes, labelled pop-up menus, links, buttons, the account's logo and the
// problem cards. Rows that show a model's value can take a new one in place,
// so a section changes what it shows without being built again.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class AccountImage;
class QCheckBox;
class QComboBox;
class QLabel;
class QPainter;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace platform {
class HttpsClient;
}

namespace settings_rows {

// A column without margins on `owner`.
QVBoxLayout* column(QWidget* owner, int spacing);

// A label and its value side by side.
class ValueRow final : public QWidget {
 public:
  ValueRow(const QString& label, const QString& value);
  void setValue(const QString& value);

 private:
  QLabel* value_;
};

QCheckBox* checkbox(const QString& title, bool checked);
// A pop-up menu with its label shown before it.
QWidget* picker(const QString& label, QComboBox* menu, bool caption);
// A link: a borderless button in the brand's action colour.
QToolButton* link(const QString& title, const QString& symbol = QString());
QPushButton* largeButton(const QString& title);
// A button in the caption font.
QPushButton* smallButton(const QString& title);

// The account's logo at `size`, or the building placeholder.
AccountImage* accountLogo(const QString& address, int size, platform::HttpsClient& https);
void drawLogoPlaceholder(QPainter& painter, const QRect& bounds, const QPalette& palette);

// A problem card on the warning tint: title, detail, optional actions.
struct IssueCard {
  QString title;
  QString detail;
  std::optional<QString> button;
  std::function<void()> action;
  std::optional<QString> guideSection;
};

class IssueCardView final : public QWidget {
 public:
  IssueCardView(const IssueCard& card, const std::function<void(const QString&)>& openGuide);
  // A detail that carries a count changes with it.
  void setDetail(const QString& detail);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* detail_;
};

}  // namespace settings_rows
