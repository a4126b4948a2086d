// The strict JSON reader, in both document kinds, and the writers on what it read.
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

template <class J>
void read(std::string_view input) {
  J value;
  try {
    value = tidewick::parse_json<J>(input);
  } catch (const tidewick::Error&) {
    return;
  }
  // Whatever the reader admits can be written, and reads back the same.
  const std::string written = tidewick::compact(value);
  (void)tidewick::pretty(value);
  fuzz::check(tidewick::parse_json<J>(written) == value, "a written document reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  read<tidewick::Json>(input);
  read<tidewick::OrderedJson>(input);
  return 0;
}
