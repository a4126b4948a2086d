/*
 * Checks that SystemComputerName gives the pretty host name from /etc/machine-info when that file
 * yields one, and otherwise the kernel's host name, working out the expected name the same way.
 */
#include "app/platform/computer_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "common/computer_name.hpp"
#include "common/file.hpp"

TEST(SystemComputerName, IsThePrettyHostNameElseTheHostName) {
  std::optional<std::string> expected;
  if (std::filesystem::exists("/etc/machine-info")) {
    expected = tidewick::pretty_hostname(tidewick::read_file("/etc/machine-info"));
  }
  if (!expected) {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing sizeof name - 1 keeps the zeroed last byte as a terminator even if the name is cut
    // short.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    expected = name;
  }
  EXPECT_EQ(platform::SystemComputerName().read(), QString::fromStdString(*expected));
}
