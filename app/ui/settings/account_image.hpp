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

  // The account's new text: a different one is fetched (the fallback shows
  // meanwhile); the same one keeps the picture already there.
  void setAddress(const QString& address);
  const QString& address() const { return address_; }
  bool loaded() const { return !image_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fetch();

  Shape shape_;
  Fallback fallback_;
  platform::HttpsClient& https_;
  QString address_;
  // Counts the fetches, so the answer for an address no longer shown is dropped.
  quint64 fetches_ = 0;
  QImage image_;
};
