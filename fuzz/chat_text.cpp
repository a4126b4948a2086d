// The chat data tool's recovery of text from an archived body, printed as the
// tool prints a message row.
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "redavu/src/rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chatdata::MessageRow row;
  row.text = chatdata::extract_attributed_text(fuzz::text(data, size));
  fuzz::check(tidewick::valid_utf8(row.text), "recovered text is UTF-8");
  (void)tidewick::compact(chatdata::to_json(row));
  return 0;
}
