#include "error.hpp"

#include <cstring>

namespace tidewick {

Error system_error(int number) {
  char buffer[256];
  // The GNU variant returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return Error(text, SystemError{number});
}

}  // namespace tidewick
