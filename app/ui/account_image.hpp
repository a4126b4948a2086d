// A picture from the account (logo, user photo): fetched only over https,
// at most 2 MiB within 10 s, never blocking the view. Until it has loaded, and
// when it cannot load, the fallback is drawn in its place.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

namespace platform {
class HttpsClient;
}

class AccountImage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr qint64 kReplyLimit = 2 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kTimeLimit{10'000};

  enum class Shape { logo, avatar };
  using Fallback = std::function<void(QPainter&, const QRect&)>;

  // `address` is the account's text; one that is empty, no https URL or no
  // picture leaves the fallback.
  AccountImage(const QString& address, int size, Shape shape, Fallback fallback, platform::HttpsClient& https,
               QWidget* parent = nullptr);

  bool loaded() const { return !image_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Shape shape_;
  Fallback fallback_;
  QImage image_;
};
