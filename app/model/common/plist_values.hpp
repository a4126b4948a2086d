// Typed reads of the values Messages keeps in its property lists, the way the
// system's own readers bridge them: a value of another type counts as missing.
#pragma once

#include <cstdint>
#include <optional>

#include "app/platform/property_list.hpp"

namespace plist_values {

// A stored Boolean, or a number equal to 0 or 1; anything else is no Boolean.
inline std::optional<bool> boolean(const platform::PlistValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const bool* flag = value->boolean()) return *flag;
  if (const std::int64_t* number = value->integer()) {
    if (*number == 0 || *number == 1) return *number == 1;
  }
  if (const double* number = value->real()) {
    if (*number == 0 || *number == 1) return *number == 1;
  }
  return std::nullopt;
}

inline const QString* text(const platform::PlistValue* value) { return value == nullptr ? nullptr : value->string(); }

inline const platform::PlistValue::Dictionary* dictionary(const platform::PlistValue* value) {
  return value == nullptr ? nullptr : value->dictionary();
}

}  // namespace plist_values
