/*
 * Sets up one fake converter in its own temporary folder: a symlink to the fake program, with a
 * behaviour file beside it, and reads back the calls file that the program appends to each time it
 * runs.
 */
#include "testing/fake_converter.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace testkit {

FakeConverter::FakeConverter(ConverterBehaviour behaviour) : program_(dir_.path() / "converter") {
  // The program finds its behaviour file beside the name it was started by.
  std::filesystem::create_symlink(TESTKIT_FAKE_CONVERTER, program_);
  std::ofstream file(program_.string() + ".behaviour");
  file << "sleep=" << behaviour.sleep.count() << "\nexit=" << behaviour.exit_code << '\n';
  if (behaviour.write_bytes) file << "write=" << *behaviour.write_bytes << '\n';
}

std::vector<std::vector<std::string>> FakeConverter::calls() const {
  std::vector<std::vector<std::string>> calls;
  // A missing calls file yields no calls. Each line is one JSON array of arguments.
  std::ifstream file(program_.string() + ".calls");
  for (std::string line; std::getline(file, line);) {
    calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return calls;
}

}  // namespace testkit
