/*
 * Checks that pretty_hostname pulls the PRETTY_HOSTNAME value out of key=value file text. Quotes
 * and escapes are undone, and surrounding blanks and CR are dropped. The last assignment wins.
 * Comment lines, an empty value, other keys or empty input give no name.
 */
#include "common/computer_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(PrettyHostname, ReadsTheAssignmentAsSystemdWritesIt) {
  struct Case {
    const char* file;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
      {"PRETTY_HOSTNAME=\"Front Desk Mac\"\nCHASSIS=laptop\n", "Front Desk Mac"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=\"Zoë’s \\\"Mac\\\" \\\\ \\$HOME \\n\"", "Zoë’s \"Mac\" \\ $HOME \\n"},
      {"PRETTY_HOSTNAME='single \\ quoted'", "single \\ quoted"},
      {"PRETTY_HOSTNAME=Mac\\ mini   \r\n", "Mac mini"},
      {"  PRETTY_HOSTNAME = \"Spaced\"  \n", "Spaced"},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"# PRETTY_HOSTNAME=Commented\n; PRETTY_HOSTNAME=Also\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAMES=Other\nHOSTNAME=x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tidewick::pretty_hostname(c.file), c.name) << c.file;
}
