// Fake converter programs for the attachment tests: each records its calls
// and can sleep, fail, or write a given number of bytes to its output file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace testkit {

struct ConverterBehaviour {
  std::chrono::seconds sleep{0};
  std::optional<std::size_t> write_bytes;  // written to the last argument
  int exit_code = 0;
};

class FakeConverter {
 public:
  explicit FakeConverter(ConverterBehaviour behaviour = {});

  // Absolute path of the program, to put where the agent looks for a converter.
  const std::filesystem::path& path() const { return program_; }
  // The argument lists of every call so far, in order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

}  // namespace testkit
