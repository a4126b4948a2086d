/*
 * Records each sent request and parks its callback in a queue until the test answers it. send()
 * appends to the public request log and to waiting_. answer() takes the oldest waiting entry for a
 * path and removes it before anything runs. It then writes the reply body to the request's body
 * file, if it has one, and calls the callback unless its context object has been destroyed.
 */
#include "app/platform/fakes/fake_https_client.hpp"

#include <QFile>

#include <algorithm>
#include <iterator>
#include <utility>

namespace platform {

void FakeHttpsClient::send(HttpRequest request, QObject* context, std::function<void(HttpResult)> done) {
  const QString path = request.url.path();
  QString bodyFile = request.bodyFile;
  requests.push_back(std::move(request));
  // hadContext separates a null context, which never blocks the callback, from one that was given
  // and later destroyed, which QPointer then reads as null.
  waiting_.push_back({path, context != nullptr, context, std::move(done), std::move(bodyFile)});
}

bool FakeHttpsClient::answer(HttpResult result) {
  if (waiting_.empty()) return false;
  return answer(waiting_.front().path, std::move(result));
}

bool FakeHttpsClient::answer(const QString& path, HttpResult result) {
  const auto found =
      std::find_if(waiting_.begin(), waiting_.end(), [&path](const Waiting& waiting) { return waiting.path == path; });
  if (found == waiting_.end()) return false;
  // The entry leaves the queue before the callback runs, so a callback that sends or answers again
  // sees the updated queue.
  Waiting next = std::move(*found);
  waiting_.erase(found);
  if (result.reply && !next.bodyFile.isEmpty()) {
    QFile file(next.bodyFile);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(result.reply->body);
    result.reply->body.clear();
  }
  if (next.done && (!next.hadContext || next.context)) next.done(std::move(result));
  return true;
}

std::vector<HttpRequest> FakeHttpsClient::sentTo(const QString& path) const {
  std::vector<HttpRequest> found;
  std::copy_if(requests.begin(), requests.end(), std::back_inserter(found),
               [&path](const HttpRequest& request) { return request.url.path() == path; });
  return found;
}

HttpResult FakeHttpsClient::reply(int status, QByteArray body) {
  return {HttpReply{status, {}, std::move(body)}, {}, {}};
}

}  // namespace platform
