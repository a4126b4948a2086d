/*
 * Shows one remote picture clipped to a circle or a rounded square, drawing the fallback whenever
 * no image is held. Each address change clears the image, repaints, and starts a fetch; a reply is
 * kept only if it still belongs to the newest fetch and decodes to an image.
 */
#include "app/ui/settings/account_image.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>

#include "app/platform/https_client.hpp"

AccountImage::AccountImage(const QString& address, int size, Shape shape, Fallback fallback,
                           platform::HttpsClient& https, QWidget* parent)
    : QWidget(parent), shape_(shape), fallback_(std::move(fallback)), https_(https), address_(address) {
  setFixedSize(size, size);
  fetch();
}

void AccountImage::setAddress(const QString& address) {
  if (address == address_) return;
  address_ = address;
  image_ = QImage();
  update();
  fetch();
}

void AccountImage::fetch() {
  // The counter is bumped before the address checks, so even a rejected address makes any reply
  // still in flight for the previous address stale.
  const quint64 ticket = ++fetches_;
  const QUrl url(address_, QUrl::StrictMode);
  if (address_.isEmpty() || !url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return;
  platform::HttpRequest request;
  request.url = url;
  request.timeLimit = kTimeLimit;
  request.replyLimit = kReplyLimit;
  https_.send(std::move(request), this, [self = QPointer<AccountImage>(this), ticket](platform::HttpResult result) {
    // The QPointer check stops the callback when the widget is gone. The ticket check drops older
    // replies: for example, ticket 3 arriving after setAddress has moved fetches_ to 4. A missing
    // reply or a status other than 200 leaves the fallback showing.
    if (!self || self->fetches_ != ticket || !result.reply || result.reply->status != 200) return;
    QImage image = QImage::fromData(result.reply->body);
    if (image.isNull()) return;
    self->image_ = std::move(image);
    self->update();
  });
}

void AccountImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF bounds = rect();
  QPainterPath clip;
  if (shape_ == Shape::avatar) {
    clip.addEllipse(bounds);
  } else {
    clip.addRoundedRect(bounds, 7, 7);
  }
  painter.setClipPath(clip);
  if (image_.isNull()) {
    fallback_(painter, rect());
    return;
  }
  // A logo fits inside its square; a photo fills its circle and is cropped.
  const QSize scaled =
      image_.size().scaled(size(), shape_ == Shape::avatar ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  // For example, a 64×32 logo in a 32 px square scales to 32×16 and is centred about 8 px down; as
  // an avatar it scales to 64×32, and the clip trims about 16 px from each side.
  QRect target(QPoint(), scaled);
  target.moveCenter(rect().center());
  painter.drawImage(target, image_);
}
