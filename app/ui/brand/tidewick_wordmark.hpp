// The product's wordmark: the mark (when the app's resources hold it) beside
// "Tide" in the title colour and "wick" in the accent colour.
#pragma once

#include <QWidget>

class TidewickWordmark final : public QWidget {
  Q_OBJECT

 public:
  explicit TidewickWordmark(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  bool showsMark() const { return hasMark_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QFont textFont() const;

  bool hasMark_;
};
