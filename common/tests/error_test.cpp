/*
 * Checks tidewick::Error. what() is the outermost context, and chain() lists messages from the
 * outside in. find<T>() returns the outermost attached cause of type T, or null. system_error
 * turns an errno into its system message and keeps the number as a SystemError.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.hpp"

using tidewick::Error;

namespace {
struct HttpStatus {
  int code;
};
}  // namespace

TEST(Error, ShowsOutermostMessageAndKeepsChainAndCauses) {
  try {
    tidewick::with_context("Outer", [] { throw Error("Inner", HttpStatus{503}).context("Middle"); });
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Outer");
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"Outer", "Middle", "Inner"}));
    ASSERT_NE(error.find<HttpStatus>(), nullptr);
    EXPECT_EQ(error.find<HttpStatus>()->code, 503);
    EXPECT_EQ(error.find<tidewick::SystemError>(), nullptr);
  }
}

TEST(Error, SystemErrorKeepsTheNumber) {
  const Error error = tidewick::system_error(ENOENT);
  EXPECT_EQ(error.message(), "No such file or directory");
  ASSERT_TRUE(error.has<tidewick::SystemError>());
  EXPECT_EQ(error.find<tidewick::SystemError>()->number, ENOENT);
}

TEST(Error, FindsTheOutermostCauseOfAType) {
  Error error("a", HttpStatus{1});
  // The cause attached later counts as outer, so find reports 2 rather than the constructor's 1.
  error.cause(HttpStatus{2});
  EXPECT_EQ(error.find<HttpStatus>()->code, 2);
}
