/*
 * Reads a sending identity from JSON in object or three-element array form, and judges whether a
 * text is plausible as a sending address. valid_address counts digits over the whole text before
 * phone_number checks its characters. A text that is not a phone number must contain '@' and pass
 * messages::email_handle, which also rejects gateway domains.
 */
#include "agent/src/messages/sender.hpp"

#include "agent/src/messages/messages.hpp"

namespace sender {

namespace {

// Allows '+' only at index 0. Empty text passes, so the caller's digit count must reject it.
bool phone_number(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && i != 0) return false;
    if (!(c >= '0' && c <= '9') && std::string_view("+ ().-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::int64_t time_field(const tidewick::Json& value) {
  if (const auto time = tidewick::as_int64(value)) return *time;
  throw tidewick::Error("invalid type: " + std::string(value.type_name()) +
                        ", expected a 64-bit integer for `checkedAt`");
}

}  // namespace

SendingIdentity SendingIdentity::from_json(const tidewick::Json& value) {
  using tidewick::string_field;
  if (value.is_array()) {
    // Arrays of any other length are rejected outright.
    if (value.size() != 3) throw tidewick::Error("invalid length " + std::to_string(value.size()) + ", expected 3");
    return {string_field(value[0], "address"), string_field(value[1], "source"), time_field(value[2])};
  }
  if (!value.is_object()) {
    throw tidewick::Error("invalid type: " + std::string(value.type_name()) + ", expected a sending identity");
  }
  using tidewick::required_member;
  return {string_field(required_member(value, "address"), "address"),
          string_field(required_member(value, "source"), "source"), time_field(required_member(value, "checkedAt"))};
}

bool valid_address(std::string_view text) {
  if (text.empty()) return false;
  int digits = 0;
  // For example, "+1 (555) 123-4567" has 11 digits and passes phone_number. "abc1234567" has 10
  // digits but fails on 'a', and with no '@' it returns false.
  for (char c : text) digits += c >= '0' && c <= '9';
  if (digits >= 7 && digits <= 15 && phone_number(text)) return true;
  if (text.find('@') == std::string_view::npos) return false;
  return messages::email_handle(text).has_value();
}

}  // namespace sender
