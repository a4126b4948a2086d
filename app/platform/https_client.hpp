// The app's HTTPS client: requests with a time limit in total (and, when
// asked, a least rate of the reply) and a reply size cap, answered
// asynchronously on the main thread's event loop. The Qt back end trusts only
// the built-in roots, never the system's certificate store.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace platform {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// At least `bytes` of a reply's body within any `window`.
struct HttpRate {
  qint64 bytes = 0;
  std::chrono::milliseconds window{0};
  bool operator==(const HttpRate&) const = default;
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HttpHeaders headers;
  QByteArray body;
  // From the start of the request to the last byte of the reply.
  std::chrono::milliseconds timeLimit{120'000};
  // When set, the exchange also fails as timed out once fewer bytes of the
  // reply's body than the rate asks have arrived within any of its windows
  // since the start: a trickle does not hold a download open until the
  // time limit.
  std::optional<HttpRate> minRate;
  qint64 replyLimit = 8 * 1024 * 1024;  // bytes of the reply's body
  // Off for requests that carry the device token: a redirect then comes back
  // as the reply itself, so the token never travels to another address.
  bool followRedirects = true;
  // When set, the reply's body goes to this file (made or truncated) instead
  // of the reply, so a large download never sits in memory.
  QString bodyFile;
};

struct HttpReply {
  int status = 0;
  HttpHeaders headers;
  QByteArray body;
};

enum class HttpFailure {
  network,   // no HTTP answer: connection, TLS or protocol failure, or a request that cannot be sent
  timedOut,  // the total time limit passed first, or the reply came slower than its least rate
  tooLarge,  // the reply's body passed the size cap
};

// A reply, or why there is none.
struct HttpResult {
  std::optional<HttpReply> reply;
  HttpFailure failure = HttpFailure::network;  // when there is no reply
  QString error;                               // the failure's description, for logs
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Starts `request`. `done` runs exactly once, later, on the event loop,
  // unless `context` (when given) is gone by then.
  virtual void send(HttpRequest request, QObject* context, std::function<void(HttpResult)> done) = 0;
};

// One QNetworkAccessManager; its TLS configuration trusts only the built-in
// roots (tidewick::kRootCertificates).
class QtHttpsClient final : public QObject, public HttpsClient {
  Q_OBJECT

 public:
  explicit QtHttpsClient(QObject* parent = nullptr);
  ~QtHttpsClient() override;

  void send(HttpRequest request, QObject* context, std::function<void(HttpResult)> done) override;

 private:
  QNetworkAccessManager* manager_;
  QSslConfiguration trust_;
};

}  // namespace platform
