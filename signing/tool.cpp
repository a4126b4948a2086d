/*
 * Shares two helpers between the signature programs: report writes a message to standard error and
 * swallows any failure, and verbosity reads a verbosity option into a level.
 */
#include "signing/tool.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "common/file.hpp"

namespace signing {

void report(std::string_view text) {
  try {
    tidewick::write_all(STDERR_FILENO, text);
  } catch (...) {
    // Nowhere left to say it; the exit status still tells.
  }
}

bool verbosity(std::string_view arg, int& level) {
  if (arg == "--verbose") {
    level = 1;
    return true;
  }
  constexpr std::string_view kPrefix = "--verbose=";
  if (!arg.starts_with(kPrefix)) return false;
  const std::string_view digits = arg.substr(kPrefix.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
  // Rejects an empty number, trailing text as in "--verbose=2x", and negatives.
  return error == std::errc() && end == digits.data() + digits.size() && level >= 0;
}

}  // namespace signing
