// Record members to and from JSON for the app's value records. Readers take a
// document from the strict reader and throw tidewick::Error naming the member
// ("missing field `key`", "invalid type: …"); an optional member may be missing
// or null. Writers leave an absent optional member out, never write null.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json.hpp"

namespace json_fields {

// `value` must be an object, else "invalid type: …, expected an object for `what`".
void requireObject(const tidewick::Json& value, const std::string& what);

QString requiredString(const tidewick::Json& object, const std::string& key);
std::int64_t requiredInt64(const tidewick::Json& object, const std::string& key);
bool requiredBool(const tidewick::Json& object, const std::string& key);
// A number; integers are taken as well.
double requiredDouble(const tidewick::Json& object, const std::string& key);

// A list member: "missing field `key`" when absent, "invalid type: …" when no list.
const tidewick::Json& requiredList(const tidewick::Json& object, const std::string& key);
// The required list member `key` read as records (T::fromJson on each element).
template <class T>
std::vector<T> recordList(const tidewick::Json& object, const std::string& key) {
  std::vector<T> records;
  for (const tidewick::Json& element : requiredList(object, key)) records.push_back(T::fromJson(element));
  return records;
}

// The member, or null when it is missing or JSON null.
const tidewick::Json* optionalMember(const tidewick::Json& object, const std::string& key);
std::optional<QString> optionalString(const tidewick::Json& object, const std::string& key);
std::optional<std::int64_t> optionalInt64(const tidewick::Json& object, const std::string& key);
std::optional<bool> optionalBool(const tidewick::Json& object, const std::string& key);

inline tidewick::OrderedJson text(const QString& value) { return value.toStdString(); }

template <class T>
void putIfPresent(tidewick::OrderedJson& object, const char* key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, QString>) {
    object[key] = text(*value);
  } else {
    object[key] = *value;
  }
}

}  // namespace json_fields
