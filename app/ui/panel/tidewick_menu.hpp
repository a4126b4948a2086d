// The frame of the menu-bar panel: the brand header, the content with a
// margin, and the quit row, 330 wide on the brand's surface. Its host wires
// the quit row to the app's quit.
#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class MenuRow;
class TidewickHeader;

class TidewickMenu final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 330;

  // Takes `content` as its child.
  TidewickMenu(const QString& detail, const QString& status, std::optional<QColor> indicator, QWidget* content,
               QWidget* parent = nullptr);

  TidewickHeader& header() const { return *header_; }
  MenuRow& quitRow() const { return *quitRow_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyAppearance();

  TidewickHeader* header_;
  MenuRow* quitRow_;
};
