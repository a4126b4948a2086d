// The HTTPS transport against the local stand-in: the body sink's cap, its
// refusal of error pages, the barrier that keeps every exception of a
// callback out of libcurl's C frames, and the stop of a waiting request.
#include "agent/src/transport.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/src/platform.hpp"
#include "common/file.hpp"
#include "testing/cloud_standin.hpp"

using testkit::CloudStandIn;
using testkit::Reply;
using tidewick::Error;

namespace {

const std::string kBody = "0123456789";

Reply body_reply(int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = kBody;
  return reply;
}

// An anonymous file for bodies written to a descriptor.
tidewick::Descriptor memory_file() {
  tidewick::Descriptor file(::memfd_create("body", MFD_CLOEXEC));
  EXPECT_TRUE(file.valid());
  return file;
}

std::string contents(int fd) {
  std::string data(64, '\0');
  const ssize_t got = ::pread(fd, data.data(), data.size(), 0);
  EXPECT_GE(got, 0);
  data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return data;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.script("GET", "/body", body_reply());
    cloud.script("GET", "/missing", body_reply(404));
    handle.url(cloud.base() + "/body");
    handle.method("GET");
  }

  CloudStandIn cloud;
  transport::Handle handle{transport::Roots::server};
};

TEST_F(Transport, BodiesKeepAtMostTheirLimit) {
  struct Case {
    bool in_memory;
    std::uint64_t limit;
  };
  for (const Case c : {Case{true, 10}, Case{true, 9}, Case{false, 10}, Case{false, 9}, Case{true, 0}}) {
    SCOPED_TRACE(std::string(c.in_memory ? "memory, " : "file, ") + std::to_string(c.limit));
    const tidewick::Descriptor file = memory_file();
    std::optional<transport::Body> body;
    if (c.in_memory) {
      body.emplace(c.limit);
    } else {
      body.emplace(c.limit, file.get());
    }
    const transport::Result result = handle.perform(*body);
    const std::string kept = c.in_memory ? body->text() : contents(file.get());
    const bool fits = c.limit >= kBody.size();
    EXPECT_EQ(result.ok(), fits);
    EXPECT_EQ(body->over_limit(), !fits);
    EXPECT_FALSE(body->refused());
    EXPECT_EQ(body->size(), kept.size());
    EXPECT_LE(kept.size(), c.limit);
    EXPECT_EQ(kept, kBody.substr(0, kept.size()));
    if (fits) {
      EXPECT_EQ(kept, kBody);
    } else {
      EXPECT_EQ(handle.error(result).find<transport::CurlFailure>()->code, CURLE_WRITE_ERROR);
    }
    EXPECT_EQ(handle.status(), 200);
  }
}

TEST_F(Transport, ErrorPagesAreRefusedOnlyWhenAsked) {
  handle.url(cloud.base() + "/missing");
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    const tidewick::Descriptor file = memory_file();
    transport::Body body(100, file.get());
    if (refuse) body.refuse_unless_success();
    const transport::Result result = handle.perform(body);
    EXPECT_EQ(handle.status(), 404);
    EXPECT_EQ(body.refused(), refuse);
    EXPECT_EQ(result.ok(), !refuse);
    EXPECT_EQ(contents(file.get()), refuse ? "" : kBody);
    EXPECT_EQ(body.size(), refuse ? 0u : kBody.size());
  }
}

TEST_F(Transport, ABodyWithNoFileYetIsRefused) {
  transport::Body body(100, -1);
  const transport::Result result = handle.perform(body);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(handle.error(result).find<transport::CurlFailure>()->code, CURLE_WRITE_ERROR);
  EXPECT_EQ(body.size(), 0u);
  EXPECT_FALSE(body.over_limit());
}

// The stored exception of a callback, as perform raises it.
struct Raised {
  std::string what;
  bool tidewick_error = false;
  std::optional<int> system_error;
};

template <class Work>
Raised raised_by(Work&& work) {
  try {
    work();
  } catch (const Error& error) {
    const auto* system = error.find<tidewick::SystemError>();
    return {error.message(), true, system ? std::optional<int>(system->number) : std::nullopt};
  } catch (const std::exception& error) {
    return {error.what(), false, std::nullopt};
  }
  return {"(nothing)", false, std::nullopt};
}

TEST_F(Transport, WhatAHeaderHookThrowsIsRaisedOnceLibcurlHasReturned) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    tidewick::Error (*out_of_memory)();  // null: the default
    Raised expected;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("not ours"); }, nullptr, {"not ours", false, std::nullopt}},
      {"bad_alloc", [] { throw std::bad_alloc(); }, nullptr, {"Out of memory", true, std::nullopt}},
      {"bad_alloc, own error",
       [] { throw std::bad_alloc(); },
       [] { return tidewick::system_error(ENOMEM); },
       {tidewick::system_error(ENOMEM).message(), true, ENOMEM}},
      {"our error",
       [] { throw tidewick::system_error(EACCES); },
       nullptr,
       {tidewick::system_error(EACCES).message(), true, EACCES}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::Handle fresh(transport::Roots::server);
    fresh.url(cloud.base() + "/body");
    if (c.out_of_memory != nullptr) fresh.out_of_memory(c.out_of_memory);
    int lines = 0;
    fresh.on_header([&](std::string_view) {
      ++lines;
      c.thrower();
      return true;
    });
    transport::Body body(100);
    const Raised raised = raised_by([&] { fresh.perform(body); });
    EXPECT_EQ(raised.what, c.expected.what);
    EXPECT_EQ(raised.tidewick_error, c.expected.tidewick_error);
    EXPECT_EQ(raised.system_error, c.expected.system_error);
    // The first line stopped the transfer.
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(body.size(), 0u);

    // Nothing of the failure is left for the next request of the handle.
    lines = 0;
    fresh.on_header([&](std::string_view) {
      ++lines;
      return true;
    });
    transport::Body next(100);
    EXPECT_TRUE(fresh.perform(next).ok());
    EXPECT_EQ(next.text(), kBody);
    EXPECT_GT(lines, 1);
  }
}

TEST_F(Transport, AFailedWriteOfTheBodyIsRaisedOnceLibcurlHasReturned) {
  const tidewick::Descriptor read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  transport::Body body(100, read_only.get());
  const Raised raised = raised_by([&] { handle.perform(body); });
  EXPECT_EQ(raised.what, tidewick::system_error(EBADF).message());
  EXPECT_EQ(raised.system_error, EBADF);
  EXPECT_EQ(body.size(), 0u);
}

TEST_F(Transport, HeaderHookStopsTheTransferByAnsweringFalse) {
  handle.on_header([](std::string_view line) { return line != "\r\n"; });
  transport::Body body(100);
  const transport::Result result = handle.perform(body);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(handle.error(result).find<transport::CurlFailure>()->code, CURLE_WRITE_ERROR);
  EXPECT_EQ(body.size(), 0u);
}

TEST_F(Transport, SocketFilterDecidesAndCannotThrowThroughLibcurl) {
  {
    SCOPED_TRACE("refused");
    handle.open_sockets([](int, const sockaddr&, std::size_t) { return false; });
    transport::Body body(100);
    const transport::Result result = handle.perform(body);
    ASSERT_FALSE(result.ok());
    const Error error = handle.error(result);
    EXPECT_EQ(error.find<transport::CurlFailure>()->code, CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(cloud.requests().empty());
  }
  {
    SCOPED_TRACE("thrown");
    handle.open_sockets([](int, const sockaddr&, std::size_t) -> bool { throw std::runtime_error("filter"); });
    transport::Body body(100);
    EXPECT_EQ(raised_by([&] { handle.perform(body); }).what, "filter");
    EXPECT_TRUE(cloud.requests().empty());
  }
  {
    SCOPED_TRACE("allowed");
    int family = AF_UNSPEC;
    handle.open_sockets([&](int asked, const sockaddr&, std::size_t) {
      family = asked;
      return true;
    });
    transport::Body body(100);
    EXPECT_TRUE(handle.perform(body).ok());
    EXPECT_EQ(body.text(), kBody);
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(cloud.requests().size(), 1u);
  }
}

TEST_F(Transport, AStopEndsTheWaitForAReplyAtOnceAndNoRequestBeginsAfterIt) {
  cloud.script("GET", "/slow", Reply::delayed(std::chrono::seconds(45), body_reply()));
  handle.url(cloud.base() + "/slow");
  platform::Interrupt interrupt;
  // The stop comes once the request is with the server, which answers 45 s later.
  const pthread_t waiting = ::pthread_self();
  cloud.on_request([waiting](const testkit::ReceivedRequest&, const Reply&) { ::pthread_kill(waiting, SIGTERM); });

  transport::Body body(64);
  const auto start = std::chrono::steady_clock::now();
  const transport::Result result = handle.perform(body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(result.ok());
  const Error error = handle.error(result);
  EXPECT_EQ(error.message(), "Request interrupted by a stop");
  ASSERT_NE(error.find<transport::CurlFailure>(), nullptr);
  EXPECT_EQ(transport::kind(*error.find<transport::CurlFailure>()), transport::FailureKind::other);
  EXPECT_EQ(body.size(), 0u);

  handle.url(cloud.base() + "/body");
  transport::Body later(64);
  EXPECT_FALSE(handle.perform(later).ok());
  EXPECT_EQ(cloud.requests().size(), 1u) << "a request after the stop reached the server";
}

TEST(TransportFailures, KindsOfResultCodes) {
  const std::pair<CURLcode, transport::FailureKind> cases[] = {
      {CURLE_OPERATION_TIMEDOUT, transport::FailureKind::timed_out},
      {CURLE_COULDNT_RESOLVE_PROXY, transport::FailureKind::no_connection},
      {CURLE_COULDNT_RESOLVE_HOST, transport::FailureKind::no_connection},
      {CURLE_COULDNT_CONNECT, transport::FailureKind::no_connection},
      {CURLE_SSL_CONNECT_ERROR, transport::FailureKind::no_connection},
      {CURLE_PEER_FAILED_VERIFICATION, transport::FailureKind::no_connection},
      {CURLE_BAD_CONTENT_ENCODING, transport::FailureKind::undecodable},
      {CURLE_RECV_ERROR, transport::FailureKind::other},
      {CURLE_WRITE_ERROR, transport::FailureKind::other},
      {CURLE_OK, transport::FailureKind::other},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(transport::kind(transport::CurlFailure{code}), kind) << code;
}

}  // namespace
