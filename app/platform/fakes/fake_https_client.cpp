#include "app/platform/fakes/fake_https_client.hpp"

#include <QFile>

#include <utility>

namespace platform {

void FakeHttpsClient::send(HttpRequest request, QObject* context, std::function<void(HttpResult)> done) {
  QString body_file = request.body_file;
  requests.push_back(std::move(request));
  waiting_.push_back({context != nullptr, context, std::move(done), std::move(body_file)});
}

bool FakeHttpsClient::answer(HttpResult result) {
  if (waiting_.empty()) return false;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  if (result.reply && !next.body_file.isEmpty()) {
    QFile file(next.body_file);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(result.reply->body);
    result.reply->body.clear();
  }
  if (next.done && (!next.had_context || next.context)) next.done(std::move(result));
  return true;
}

HttpResult FakeHttpsClient::reply(int status, QByteArray body) {
  return {HttpReply{status, {}, std::move(body)}, {}, {}};
}

}  // namespace platform
