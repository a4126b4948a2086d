/*
 * Checks how the curl and zip loaders fail and what they load. A library that cannot be opened,
 * and one that lacks the first function looked up, each give a message naming the library and the
 * cause. The system's libraries yield the functions, and offline commands map none of libcurl,
 * libzip or libcrypto, as the dynamic loader's own debug log shows.
 */
#include "common/shared_library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/src/curl_library.hpp"
#include "agent/src/zip_library.hpp"
#include "common/file.hpp"
#include "testing/agent_harness.hpp"
#include "testing/checks.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::message_of;

TEST(LoadedLibraries, AMissingLibraryOrFunctionIsNamed) {
  struct Case {
    std::function<void()> load;
    std::string message;
  };
  // The libc.so.6 cases open a real library that lacks the function, so the missing-symbol path is
  // reached rather than the open failure.
  const std::vector<Case> cases = {
      {[] { curl_library::load("libtidewick-none.so.4"); },
       "The HTTPS client (libcurl) could not be loaded: libtidewick-none.so.4: cannot open shared object file: No "
       "such file or directory"},
      {[] { curl_library::load("libc.so.6"); },
       "The HTTPS client (libcurl) could not be loaded: libc.so.6 has no curl_global_init"},
      {[] { zip_library::load("libtidewick-none.so.4"); },
       "The ZIP reader (libzip) could not be loaded: libtidewick-none.so.4: cannot open shared object file: No such "
       "file or directory"},
      {[] { zip_library::load("libc.so.6"); },
       "The ZIP reader (libzip) could not be loaded: libc.so.6 has no zip_open"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.load), c.message);
}

TEST(LoadedLibraries, TheSystemsLibrariesHaveEveryFunction) {
  EXPECT_NE(curl_library::get().url_strerror, nullptr);
  EXPECT_NE(zip_library::get().error_strerror, nullptr);
}

// Commands that stay off the network, away from ZIP archives and need no
// digest start without libcurl, libzip, libcrypto and what they bring.
TEST(LoadedLibraries, OfflineCommandsLoadNone) {
  testkit::AgentHarness agent;
  fs::create_directories(agent.config_dir());
  std::ofstream(agent.config_dir() / "agent.json")
      << R"({"cloudBase":"https://a.example/x","token":"t","locationId":"l"})";
  const fs::path log = agent.root() / "loader";
  // With LD_DEBUG=files the glibc loader logs each object it maps, and LD_DEBUG_OUTPUT sends that
  // log to a file named loader.<pid> for each process.
  agent.env["LD_DEBUG"] = "files";
  agent.env["LD_DEBUG_OUTPUT"] = log.string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"status"}}) {
    SCOPED_TRACE(args.front());
    const testkit::RunResult result = agent.run(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
  }
  int logs = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(agent.root())) {
    if (!entry.path().filename().string().starts_with("loader.")) continue;
    ++logs;
    const std::string text = tidewick::read_file(entry.path());
    // Finding libc proves the log holds real loader output, so the three absent names below do not
    // pass on an empty file.
    EXPECT_NE(text.find("file=libc.so.6"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("libcurl"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("libzip"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("libcrypto"), std::string::npos) << entry.path();
  }
  // One log for each run of the two commands.
  EXPECT_EQ(logs, 2);
}

}  // namespace
