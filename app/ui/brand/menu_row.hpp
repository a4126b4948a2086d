// Plain (borderless) pieces of the menus: a row of a system symbol and a
// title, optionally with a trailing hint, and a thin divider.
#pragma once

#include <QAbstractButton>
#include <QMargins>
#include <QWidget>

class MenuRow final : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kSymbolSize = 16;
  static constexpr int kSpacing = 8;

  MenuRow(const QString& title, const QString& symbol, QWidget* parent = nullptr);

  const QString& symbol() const { return symbol_; }
  // A hint at the trailing edge in the caption colour, read by no screen reader.
  void setTrailingHint(const QString& hint);
  const QString& trailingHint() const { return hint_; }
  void setPadding(const QMargins& padding);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  QString hint_;
  QMargins padding_;
};

class Divider final : public QWidget {
  Q_OBJECT

 public:
  explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
