#include "app/platform/https_client.hpp"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "common/root_certificates.hpp"

namespace platform {

namespace {

QSslConfiguration builtInTrust() {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  const auto roots = QByteArray::fromRawData(tidewick::kRootCertificates.data(),
                                             static_cast<qsizetype>(tidewick::kRootCertificates.size()));
  // Setting the authorities also stops Qt from loading the system's on demand.
  configuration.setCaCertificates(QSslCertificate::fromData(roots, QSsl::Pem));
  configuration.setProtocol(QSsl::TlsV1_2OrLater);
  return configuration;
}

// One request in flight.
struct Exchange {
  QByteArray body;
  std::unique_ptr<QFile> file;  // the body's destination when the request names one
  qint64 received = 0;
  qint64 limit = 0;
  std::optional<HttpFailure> failure;  // set when we abort the request ourselves
  // The least rate: since `started`, when each piece of the body arrived and
  // how much had arrived with it, back to the last `rate->bytes`.
  std::optional<HttpRate> rate;
  QElapsedTimer started;
  std::deque<std::pair<qint64, qint64>> arrivals;  // (ms since the start, bytes so far)
  bool hadContext = false;
  QPointer<QObject> context;
  std::function<void(HttpResult)> done;

  // Keeps `bytes` of the body; false when they could not be kept.
  bool take(const QByteArray& bytes) {
    received += bytes.size();
    if (!file) {
      body += bytes;
      return true;
    }
    return file->write(bytes) == bytes.size();
  }

  // How long from now until the last window holds fewer bytes than the rate
  // asks, unless more arrive: a window that began just after the piece that
  // brought the count past (all bytes so far - the rate's bytes) falls short.
  std::chrono::milliseconds untilTooSlow() {
    const qint64 floor = received - rate->bytes;
    while (!arrivals.empty() && arrivals.front().second <= floor) arrivals.pop_front();
    const qint64 from = floor < 0 || arrivals.empty() ? 0 : arrivals.front().first;
    return std::chrono::milliseconds(std::max<qint64>(0, from + rate->window.count() - started.elapsed()));
  }

  void finish(HttpResult result) const {
    if (done && (!hadContext || context)) done(std::move(result));
  }
};

HttpResult failed(HttpFailure failure, QString error) { return {std::nullopt, failure, std::move(error)}; }

}  // namespace

QtHttpsClient::QtHttpsClient(QObject* parent)
    : QObject(parent), manager_(new QNetworkAccessManager(this)), trust_(builtInTrust()) {}
QtHttpsClient::~QtHttpsClient() = default;

void QtHttpsClient::send(HttpRequest request, QObject* context, std::function<void(HttpResult)> done) {
  auto exchange = std::make_shared<Exchange>();
  exchange->limit = request.replyLimit;
  exchange->rate = request.minRate;
  exchange->started.start();
  exchange->hadContext = context != nullptr;
  exchange->context = context;
  exchange->done = std::move(done);
  if (!request.bodyFile.isEmpty()) {
    exchange->file = std::make_unique<QFile>(request.bodyFile);
    if (!exchange->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      QMetaObject::invokeMethod(
          this, [exchange] { exchange->finish(failed(HttpFailure::network, exchange->file->errorString())); },
          Qt::QueuedConnection);
      return;
    }
  }

  if (!request.url.isValid() || request.url.scheme() != QStringLiteral("https") || request.url.host().isEmpty()) {
    QMetaObject::invokeMethod(
        this,
        [exchange] { exchange->finish(failed(HttpFailure::network, QStringLiteral("Only https URLs are allowed."))); },
        Qt::QueuedConnection);
    return;
  }

  QNetworkRequest outgoing(request.url);
  for (const auto& [name, value] : request.headers) outgoing.setRawHeader(name, value);
  outgoing.setSslConfiguration(trust_);
  outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, request.followRedirects
                                                                      ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                                      : QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = manager_->sendCustomRequest(outgoing, request.method, request.body);

  // setTransferTimeout only limits idle time; this timer limits the whole
  // exchange, and the second one its pace when the request asks for one.
  const auto timeOut = [exchange, reply] {
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, reply, [exchange, reply] {
      exchange->failure = HttpFailure::timedOut;
      reply->abort();
    });
    return timer;
  };
  QTimer* limit = timeOut();
  limit->start(request.timeLimit);
  QTimer* pace = timeOut();
  if (exchange->rate) pace->start(exchange->untilTooSlow());

  const auto refuseOversize = [exchange, reply] {
    exchange->failure = HttpFailure::tooLarge;
    reply->abort();
  };
  connect(reply, &QNetworkReply::metaDataChanged, reply, [exchange, reply, refuseOversize] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > exchange->limit) refuseOversize();
  });
  connect(reply, &QIODevice::readyRead, reply, [exchange, reply, refuseOversize, pace] {
    if (exchange->failure) return;
    if (!exchange->take(reply->readAll())) {
      exchange->failure = HttpFailure::network;
      reply->abort();
      return;
    }
    if (exchange->received > exchange->limit) {
      refuseOversize();
      return;
    }
    if (exchange->rate) {
      exchange->arrivals.emplace_back(exchange->started.elapsed(), exchange->received);
      pace->start(exchange->untilTooSlow());
    }
  });
  connect(reply, &QNetworkReply::finished, reply, [exchange, reply, limit, pace] {
    limit->stop();
    pace->stop();
    reply->deleteLater();
    if (exchange->failure == HttpFailure::timedOut) {
      exchange->finish(failed(HttpFailure::timedOut, QStringLiteral("The request timed out.")));
      return;
    }
    if (!exchange->failure && reply->isOpen()) {
      if (!exchange->take(reply->readAll())) exchange->failure = HttpFailure::network;
      if (exchange->received > exchange->limit) exchange->failure = HttpFailure::tooLarge;
    }
    if (exchange->file && !exchange->file->flush() && !exchange->failure) exchange->failure = HttpFailure::network;
    if (exchange->failure == HttpFailure::network) {
      exchange->finish(failed(HttpFailure::network, QStringLiteral("The download could not be written.")));
      return;
    }
    if (exchange->failure == HttpFailure::tooLarge) {
      exchange->finish(failed(HttpFailure::tooLarge, QStringLiteral("The reply is too large.")));
      return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {  // no HTTP answer came
      exchange->finish(failed(HttpFailure::network, reply->errorString()));
      return;
    }
    exchange->finish({HttpReply{status.toInt(), reply->rawHeaderPairs(), std::move(exchange->body)}, {}, {}});
  });
}

}  // namespace platform
