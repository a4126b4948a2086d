#include "common/error.hpp"

#include <cstdlib>
#include <cstring>

#include "common/stack.hpp"

namespace tidewick {

void Error::record_stack() {
  const char* enabled = std::getenv("TIDEWICK_ERROR_STACK");
  if (enabled != nullptr && std::string_view(enabled) == "1") stack_ = render_stack();
}

Error system_error(int number) {
  char buffer[256];
  // The GNU variant returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return Error(text, SystemError{number});
}

}  // namespace tidewick
