#include "testing/sendhelm.hpp"

#include <fstream>

#include "common/json.hpp"

namespace testkit {

std::filesystem::path sendhelm_binary() { return TESTKIT_SENDHELM_STANDIN; }

std::vector<std::vector<std::string>> sendhelm_runs(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream file(log);
  for (std::string line; std::getline(file, line);) {
    runs.push_back(tidewick::parse_json(line).at("args").get<std::vector<std::string>>());
  }
  return runs;
}

}  // namespace testkit
