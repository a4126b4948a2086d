/*
 * Tests SystemEnvironment against the live process environment, each variable set or unset with
 * testkit::ScopedEnv for one scope. value() is expected to read at call time and to tell an unset
 * variable from an empty one; forChild() is expected to drop TIDEWICK_CONFIG_DIR from a child's
 * copy, pass the rest and leave the app's own environment as it was.
 */
#include "app/platform/environment.hpp"

#include <gtest/gtest.h>

#include "testing/process.hpp"

TEST(SystemEnvironment, ReadsTheProcessEnvironmentAsItIsNow) {
  const platform::SystemEnvironment environment;
  // The environment object is made before the variable changes, so a copy taken at construction
  // would fail the later checks.
  const testkit::ScopedEnv unset("TIDEWICK_APP_TEST_VALUE", std::nullopt);
  EXPECT_EQ(environment.value(QStringLiteral("TIDEWICK_APP_TEST_VALUE")), std::nullopt);
  {
    const testkit::ScopedEnv empty("TIDEWICK_APP_TEST_VALUE", "");
    EXPECT_EQ(environment.value(QStringLiteral("TIDEWICK_APP_TEST_VALUE")), QString()) << "set but empty is a value";
  }
  const testkit::ScopedEnv set("TIDEWICK_APP_TEST_VALUE", "Zoë");
  EXPECT_EQ(environment.value(QStringLiteral("TIDEWICK_APP_TEST_VALUE")), QStringLiteral("Zoë"));
}

TEST(SystemEnvironment, AChildGetsEverythingButTheAgentsConfigFolder) {
  const platform::SystemEnvironment environment;
  const testkit::ScopedEnv config("TIDEWICK_CONFIG_DIR", "/somewhere/else");
  const testkit::ScopedEnv other("TIDEWICK_APP_TEST_VALUE", "kept");
  const QProcessEnvironment child = environment.forChild();
  EXPECT_FALSE(child.contains(QStringLiteral("TIDEWICK_CONFIG_DIR")));
  EXPECT_EQ(child.value(QStringLiteral("TIDEWICK_APP_TEST_VALUE")), QStringLiteral("kept"));
  EXPECT_EQ(child.value(QStringLiteral("HOME")), environment.value(QStringLiteral("HOME")));
  EXPECT_EQ(environment.value(QStringLiteral("TIDEWICK_CONFIG_DIR")), QStringLiteral("/somewhere/else"))
      << "the app's own environment is left alone";
}
