#include "app/platform/fakes/fake_https_client.hpp"

#include <utility>

namespace platform {

void FakeHttpsClient::send(HttpRequest request, QObject* context, std::function<void(HttpResult)> done) {
  requests.push_back(std::move(request));
  waiting_.push_back({context != nullptr, context, std::move(done)});
}

bool FakeHttpsClient::answer(HttpResult result) {
  if (waiting_.empty()) return false;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  if (next.done && (!next.had_context || next.context)) next.done(std::move(result));
  return true;
}

HttpResult FakeHttpsClient::reply(int status, QByteArray body) {
  return {HttpReply{status, {}, std::move(body)}, {}, {}};
}

}  // namespace platform
