// The brand header: the wordmark, the status with an optional coloured dot,
// and a detail line below when there is one.
#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class QLabel;

class TidewickHeader final : public QWidget {
  Q_OBJECT

 public:
  TidewickHeader(const QString& detail, const QString& status, std::optional<QColor> indicator = std::nullopt,
                 QWidget* parent = nullptr);

  void setDetail(const QString& detail);
  void setStatus(const QString& status);
  void setIndicator(std::optional<QColor> indicator);
  const std::optional<QColor>& indicator() const { return indicator_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyAppearance();

  QWidget* statusGroup_;
  QWidget* dot_;
  QLabel* status_;
  QLabel* detail_;
  std::optional<QColor> indicator_;
};
