// An HTTPS client whose requests wait until the test answers them, so a test
// decides what comes back and when.
#pragma once

#include <QPointer>

#include <deque>
#include <vector>

#include "app/platform/https_client.hpp"

namespace platform {

class FakeHttpsClient final : public HttpsClient {
 public:
  // Every request sent, oldest first.
  std::vector<HttpRequest> requests;

  void send(HttpRequest request, QObject* context, std::function<void(HttpResult)> done) override;

  // Requests not answered yet.
  std::size_t unanswered() const { return waiting_.size(); }
  // Answers the oldest unanswered request (its callback runs now, unless its
  // context is gone); false when none waits. A reply to a request with a body
  // file has its body written there, as the real client does.
  bool answer(HttpResult result);
  // Answers the oldest unanswered request to `path`; false when none waits.
  bool answer(const QString& path, HttpResult result);
  // The requests sent to `path`, oldest first.
  std::vector<HttpRequest> sentTo(const QString& path) const;
  // A reply with `status` and `body`, for answer().
  static HttpResult reply(int status, QByteArray body);

 private:
  struct Waiting {
    QString path;
    bool hadContext;
    QPointer<QObject> context;
    std::function<void(HttpResult)> done;
    QString bodyFile;
  };
  std::deque<Waiting> waiting_;
};

}  // namespace platform
