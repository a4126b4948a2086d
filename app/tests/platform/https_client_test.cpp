#include "app/platform/https_client.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "testing/cloud_standin.hpp"
#include "testing/process.hpp"

using namespace std::chrono_literals;
using platform::HttpFailure;
using platform::HttpRequest;
using platform::HttpResult;
using testkit::CloudStandIn;
using testkit::Reply;

namespace platform {
// Lives in platform so gtest finds it by argument-dependent lookup and prints failure names, not
// raw values. Any value other than network or timedOut prints as "too_large".
void PrintTo(HttpFailure failure, std::ostream* out) {
  *out << (failure == HttpFailure::network ? "network" : failure == HttpFailure::timedOut ? "timed_out" : "too_large");
}
}  // namespace platform

namespace {

HttpRequest get(const CloudStandIn& cloud, const std::string& target) {
  HttpRequest request;
  request.url = QUrl(QString::fromStdString(cloud.base() + target));
  return request;
}

// Sends `request` and runs the event loop until its answer (at most 30 s).
HttpResult exchange(platform::HttpsClient& client, HttpRequest request) {
  // If the client answers inside send, quit() runs before the loop starts and would be lost.
  // Checking result before exec avoids waiting 30 s in that case.
  std::optional<HttpResult> result;
  QEventLoop loop;
  // A null context means the callback is not tied to any QObject's lifetime.
  client.send(std::move(request), nullptr, [&](HttpResult answer) {
    result = std::move(answer);
    loop.quit();
  });
  // The loop is the timer's context, so the timer is dropped with the loop when exchange returns.
  QTimer::singleShot(30s, &loop, &QEventLoop::quit);
  if (!result) loop.exec();
  // A timeout becomes a non-fatal failure plus a default HttpResult that has no reply.
  if (!result) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return *result;
}

// Header names are compared case-insensitively, so "x-trace" finds "X-Trace". The first match
// wins, and an absent header gives an empty array.
QByteArray header(const platform::HttpReply& reply, const QByteArray& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

}  // namespace

TEST(HttpsClient, ARequestToATrustedServerIsAnswered) {
  CloudStandIn cloud;
  Reply scripted = Reply::json(R"({"ok":true})", 201);
  scripted.headers = {{"X-Trace", "abc"}};
  cloud.script("POST", "/v1/devices/pair", scripted);

  platform::QtHttpsClient client;
  HttpRequest request = get(cloud, "/v1/devices/pair");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  request.body = R"({"code":"123456"})";
  const HttpResult result = exchange(client, request);

  ASSERT_TRUE(result.reply.has_value()) << result.error.toStdString();
  EXPECT_EQ(result.reply->status, 201);
  EXPECT_EQ(result.reply->body, R"({"ok":true})");
  EXPECT_EQ(header(*result.reply, "x-trace"), "abc");
  const auto received = cloud.requests("POST", "/v1/devices/pair");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, R"({"code":"123456"})");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
}

// A 401 arrives as a reply carrying its status and body, not as a failure.
TEST(HttpsClient, AnHttpErrorStatusIsStillAReply) {
  CloudStandIn cloud;
  cloud.script("GET", "/v1/devices/me", Reply::json(R"({"error":"unauthorized"})", 401));
  platform::QtHttpsClient client;
  const HttpResult result = exchange(client, get(cloud, "/v1/devices/me"));
  ASSERT_TRUE(result.reply.has_value()) << result.error.toStdString();
  EXPECT_EQ(result.reply->status, 401);
  EXPECT_EQ(result.reply->body, R"({"error":"unauthorized"})");
}

TEST(HttpsClient, AServerOutsideTheBuiltInRootsIsRefused) {
  CloudStandIn cloud(testkit::untrusted_identity());
  cloud.script("GET", "/v1/devices/me", Reply::json("{}"));
  platform::QtHttpsClient client;
  const HttpResult result = exchange(client, get(cloud, "/v1/devices/me"));
  EXPECT_FALSE(result.reply.has_value());
  EXPECT_EQ(result.failure, HttpFailure::network);
  EXPECT_TRUE(cloud.requests().empty()) << "the request went out over an untrusted connection";
}

// A silent server, and one that is never idle for long yet too slow in
// total: the time limit ends both. A least rate (here 10 bytes in any
// second) ends a reply that trickles below it long before the time limit,
// lets a slow but steady one over it take several of its windows, and never
// lifts the time limit.
TEST(HttpsClient, TheTimeLimitCoversTheWholeExchangeAndALeastRateItsPace) {
  using Rate = std::optional<platform::HttpRate>;
  // answered says whether a reply is expected; otherwise a timedOut failure is.
  struct Case {
    const char* what;
    Reply reply;
    std::chrono::milliseconds timeLimit;
    Rate rate;
    bool answered;
  };
  // Wraps the pad in 10 bytes of JSON, so padded(30) is 40 bytes and padded(140) is 150 bytes.
  const auto padded = [](std::size_t pad) { return Reply::json(R"({"pad":")" + std::string(pad, 'x') + R"("})"); };
  // The 5 s delay outlasts both the 800 ms limit and the 4 s bound below. With a 10 s limit, only
  // the rate can end it in time.
  const Reply silent = Reply::delayed(5s, Reply::json("{}"));
  // At least 10 bytes in every 1 s window.
  const Rate rate = platform::HttpRate{10, 1s};
  const Case cases[] = {
      {"silent", silent, 800ms, Rate(), false},
      {"trickling", Reply::trickled(100ms, padded(30)), 800ms, Rate(), false},
      {"silent, with a least rate", silent, 10s, rate, false},
      {"trickling under the rate", Reply::trickled(200ms, padded(30)), 10s, rate, false},
      {"slow but steady over the rate", Reply::trickled(20ms, padded(140)), 10s, rate, true},
      {"steady over the rate, past the time limit", Reply::trickled(20ms, padded(140)), 1500ms, rate, false},
  };
  CloudStandIn cloud;
  platform::QtHttpsClient client;
  for (const Case& c : cases) {
    cloud.script("GET", "/slow", c.reply);
    HttpRequest request = get(cloud, "/slow");
    request.timeLimit = c.timeLimit;
    request.minRate = c.rate;
    QElapsedTimer elapsed;
    elapsed.start();
    const HttpResult result = exchange(client, request);
    // An answered case must take over 2 s, which proves the reply really was slow. The last case
    // sends that same reply under a 1500 ms limit and must time out, so meeting the rate does not
    // extend the limit.
    EXPECT_EQ(result.reply.has_value(), c.answered) << c.what << ": " << result.error.toStdString();
    if (c.answered) {
      EXPECT_GT(elapsed.elapsed(), 2000) << c.what << ": the reply was not slow";
    } else {
      EXPECT_EQ(result.failure, HttpFailure::timedOut) << c.what;
      // Under 4 s is before the silent reply's 5 s delay, so the client gave up rather than
      // waiting for the server.
      EXPECT_LT(elapsed.elapsed(), 4000) << c.what << ": the answer waited for the server";
    }
  }
}

// Small pieces 5 ms apart, with default limits, must still be put together into the whole body.
TEST(HttpsClient, ATrickledReplyWithinTheLimitArrivesWhole) {
  CloudStandIn cloud;
  cloud.script("GET", "/slow", Reply::trickled(5ms, Reply::json(R"({"ok":true})")));
  platform::QtHttpsClient client;
  const HttpResult result = exchange(client, get(cloud, "/slow"));
  ASSERT_TRUE(result.reply.has_value()) << result.error.toStdString();
  EXPECT_EQ(result.reply->body, R"({"ok":true})");
}

// With replyLimit 1000, 1000 bytes fit and 1001 do not. A larger reply fails as tooLarge whether
// its length is announced or only found while reading pieces.
TEST(HttpsClient, RepliesPastTheSizeCapAreRefused) {
  struct Case {
    const char* what;
    Reply reply;
    bool fits;
  };
  const Case cases[] = {
      {"exactly the cap", Reply::sized(1000), true},
      {"one byte more, announced by its length", Reply::sized(1001), false},
      {"far more, announced by its length", Reply::sized(200'000), false},
      {"more without a length, in pieces", Reply::trickled(1ms, Reply::sized(1100)), false},
  };
  CloudStandIn cloud;
  platform::QtHttpsClient client;
  for (const Case& c : cases) {
    cloud.script("GET", "/big", c.reply);
    HttpRequest request = get(cloud, "/big");
    request.replyLimit = 1000;
    const HttpResult result = exchange(client, request);
    if (c.fits) {
      ASSERT_TRUE(result.reply.has_value()) << c.what << ": " << result.error.toStdString();
      EXPECT_EQ(result.reply->body.size(), 1000) << c.what;
    } else {
      EXPECT_FALSE(result.reply.has_value()) << c.what;
      EXPECT_EQ(result.failure, HttpFailure::tooLarge) << c.what;
    }
  }
}

// With bodyFile set, the body goes to the file and reply->body stays empty. The same file is
// reused across cases, and each fitting case compares the whole file with its own body. After the
// 1000-byte case, the 900-byte case must therefore leave exactly 900 bytes.
TEST(HttpsClient, ABodyFileTakesTheReplyUnderTheSameCap) {
  struct Case {
    const char* what;
    Reply reply;
    bool fits;
  };
  const Case cases[] = {
      {"within the cap", Reply::sized(1000), true},
      {"in pieces within the cap", Reply::trickled(1ms, Reply::sized(900)), true},
      {"past the cap, announced by its length", Reply::sized(1001), false},
      {"past the cap, in pieces", Reply::trickled(1ms, Reply::sized(1100)), false},
  };
  testkit::TempDir folder;
  const QString file = QString::fromStdString((folder.path() / "download").string());
  CloudStandIn cloud;
  platform::QtHttpsClient client;
  for (const Case& c : cases) {
    cloud.script("GET", "/file", c.reply);
    HttpRequest request = get(cloud, "/file");
    request.replyLimit = 1000;
    request.bodyFile = file;
    const HttpResult result = exchange(client, request);
    if (c.fits) {
      ASSERT_TRUE(result.reply.has_value()) << c.what << ": " << result.error.toStdString();
      EXPECT_TRUE(result.reply->body.isEmpty()) << c.what;
      QFile written(file);
      ASSERT_TRUE(written.open(QIODevice::ReadOnly));
      EXPECT_EQ(written.readAll(), QByteArray::fromStdString(c.reply.body)) << c.what;
    } else {
      EXPECT_FALSE(result.reply.has_value()) << c.what;
      EXPECT_EQ(result.failure, HttpFailure::tooLarge) << c.what;
    }
  }
  // A file that cannot be made is a failure before anything is sent.
  HttpRequest request = get(cloud, "/file");
  request.bodyFile = QString::fromStdString((folder.path() / "missing" / "download").string());
  const std::size_t before = cloud.requests().size();
  EXPECT_FALSE(exchange(client, request).reply.has_value());
  EXPECT_EQ(cloud.requests().size(), before);
}

TEST(HttpsClient, OnlyHttpsIsSpoken) {
  CloudStandIn cloud;
  platform::QtHttpsClient client;
  HttpRequest request;
  request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/v1/devices/me").arg(cloud.port()));
  const HttpResult result = exchange(client, request);
  EXPECT_FALSE(result.reply.has_value());
  EXPECT_EQ(result.failure, HttpFailure::network);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(HttpsClient, NoAnswerReachesAContextThatIsGone) {
  CloudStandIn cloud;
  cloud.script("GET", "/fast", Reply::json("{}"));
  cloud.script("GET", "/slow", Reply::delayed(500ms, Reply::json("{}")));
  platform::QtHttpsClient client;
  bool gone_answered = false;
  auto gone = std::make_unique<QObject>();
  client.send(get(cloud, "/fast"), gone.get(), [&](HttpResult) { gone_answered = true; });
  gone.reset();
  // The fast reply is in long before this one.
  QObject kept;
  // The wait for /slow, delayed 500 ms, gives the fast reply time to arrive and be dropped before
  // gone_answered is checked. A 30 s timeout yields a default result.
  const HttpResult slow = [&] {
    std::optional<HttpResult> result;
    QEventLoop loop;
    client.send(get(cloud, "/slow"), &kept, [&](HttpResult answer) {
      result = std::move(answer);
      loop.quit();
    });
    QTimer::singleShot(30s, &loop, &QEventLoop::quit);
    loop.exec();
    return result.value_or(HttpResult{});
  }();
  EXPECT_TRUE(slow.reply.has_value());
  EXPECT_EQ(cloud.requests("GET", "/fast").size(), 1u);
  EXPECT_FALSE(gone_answered);
}

// Unfollowed, the 302 is the reply; followed, the reply is the 200 from /elsewhere. The counts
// build up across iterations, so false runs first and sees 0 requests to /elsewhere, then true
// sees 1.
TEST(HttpsClient, ARedirectIsTheReplyWhenNotFollowed) {
  CloudStandIn cloud;
  Reply moved = Reply::json(R"({"moved":true})", 302);
  moved.headers = {{"Location", "/elsewhere"}};
  cloud.script("GET", "/v1/devices/me", moved);
  cloud.script("GET", "/elsewhere", Reply::json(R"({"ok":true})"));
  platform::QtHttpsClient client;
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "followed" : "not followed");
    HttpRequest request = get(cloud, "/v1/devices/me");
    request.headers = {{"Authorization", "Bearer t"}};
    request.followRedirects = follow;
    const HttpResult result = exchange(client, request);
    ASSERT_TRUE(result.reply.has_value()) << result.error.toStdString();
    EXPECT_EQ(result.reply->status, follow ? 200 : 302);
    EXPECT_EQ(cloud.requests("GET", "/elsewhere").size(), follow ? 1u : 0u);
  }
}
