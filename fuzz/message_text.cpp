// The message text decoder: a row's plain text and its archived body
// (typed-stream attributed string or UTF-16) as the Messages reader reads
// them, then the one-time-code filter every inbound text passes.
#include <optional>
#include <string>

#include "agent/src/messages/messages.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  std::optional<std::string> plain;
  std::optional<std::string> body;
  switch (fuzz::pick(input, 3)) {
    case 0:
      body = std::string(input);
      break;
    case 1:
      // The database layer hands on only valid UTF-8 as text.
      if (!tidewick::valid_utf8(input)) return 0;
      plain = std::string(input);
      break;
    default:
      plain = " \n";  // blank text: the body decides
      body = std::string(input);
      break;
  }
  std::string decoded;
  try {
    decoded = messages::text(plain, body);
  } catch (const tidewick::Error& error) {
    fuzz::check(messages::read_failure_code(error).has_value(), "a decode failure is a damaged row");
    return 0;
  }
  // The text goes on into JSON records and the CRM.
  fuzz::check(tidewick::valid_utf8(decoded), "decoded text is UTF-8");
  // Every inbound text then passes the one-time-code filter.
  (void)messages::verification(decoded);
  (void)tidewick::compact(tidewick::Json(decoded));
  return 0;
}
