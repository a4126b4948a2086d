/*
 * Reads typed members from a parsed JSON object and throws tidewick::Error with a message that
 * names the member and the type it expected. Required readers get the member through
 * tidewick::required_member and then check its type. Optional readers go through optionalMember,
 * then apply the same type checks.
 */
#include "app/model/common/json_fields.hpp"

using tidewick::Error;
using tidewick::Json;

namespace json_fields {

namespace {

// For a key "flag" holding a non-boolean, the message reads "invalid type: <its type name>,
// expected a boolean for `flag`".
[[noreturn]] void wrongType(const Json& value, const char* expected, const std::string& key) {
  throw Error("invalid type: " + std::string(value.type_name()) + ", expected " + expected + " for `" + key + "`");
}

std::int64_t int64Value(const Json& value, const std::string& key) {
  // Integers only: a float or a number past the signed range is refused.
  const auto number = tidewick::as_int64(value);
  if (!number) wrongType(value, "a 64-bit integer", key);
  return *number;
}

bool boolValue(const Json& value, const std::string& key) {
  // There is no conversion from numbers here, so a stored 0 or 1 is refused.
  if (!value.is_boolean()) wrongType(value, "a boolean", key);
  return value.get<bool>();
}

}  // namespace

void requireObject(const Json& value, const std::string& what) {
  if (!value.is_object()) wrongType(value, "an object", what);
}

QString requiredString(const Json& object, const std::string& key) {
  return QString::fromStdString(tidewick::string_field(tidewick::required_member(object, key), key));
}

std::int64_t requiredInt64(const Json& object, const std::string& key) {
  return int64Value(tidewick::required_member(object, key), key);
}

bool requiredBool(const Json& object, const std::string& key) {
  return boolValue(tidewick::required_member(object, key), key);
}

double requiredDouble(const Json& object, const std::string& key) {
  const Json& value = tidewick::required_member(object, key);
  // Integers pass is_number too, so a stored 3 is returned as 3.0.
  if (!value.is_number()) wrongType(value, "a number", key);
  return value.get<double>();
}

const Json& requiredList(const Json& object, const std::string& key) {
  const Json& list = tidewick::required_member(object, key);
  if (!list.is_array()) wrongType(list, "a list", key);
  return list;
}

const Json* optionalMember(const Json& object, const std::string& key) {
  const auto it = object.find(key);
  // A member present as JSON null is treated the same as a missing one, so callers of the optional
  // readers get nullopt for both.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<QString> optionalString(const Json& object, const std::string& key) {
  const Json* value = optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  // A present value of the wrong type still throws; only absence gives nullopt.
  return QString::fromStdString(tidewick::string_field(*value, key));
}

std::optional<std::int64_t> optionalInt64(const Json& object, const std::string& key) {
  const Json* value = optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  return int64Value(*value, key);
}

std::optional<bool> optionalBool(const Json& object, const std::string& key) {
  const Json* value = optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  return boolValue(*value, key);
}

}  // namespace json_fields
