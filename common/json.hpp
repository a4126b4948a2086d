// JSON for the programs: one strict reader and the two writers.
//  - `Json` keeps object keys sorted (ascending bytes): for values we assemble.
//  - `OrderedJson` keeps insertion order: for records written in declared order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tidewick {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the reader admits. Copying,
// comparing and writing a value recurse once per level, so a bound here keeps
// every later use of a parsed value off the end of the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

namespace json_detail {

// Builds a document like nlohmann's own DOM parser, but refuses an object key
// that occurs twice and nesting deeper than kMaxJsonDepth (before the deeper
// level is built). Integers that do not fit 64 bits arrive as floats, so
// "integer" keeps meaning an exact 64-bit value.
template <class J>
class StrictBuilder : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(J& root) : root_(root) {}

  bool null() override { return add(J(nullptr)); }
  bool boolean(bool value) override { return add(J(value)); }
  bool number_integer(number_integer_t value) override { return add(J(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(J(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(J(value)); }
  bool string(string_t& value) override { return add(J(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(J::value_t::object); }
  bool key(string_t& key) override {
    J& object = *stack_.back();
    if (object.contains(key)) return fail("duplicate key \"" + key + "\"");
    key_ = std::move(key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(J::value_t::array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  J* place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }
  bool add(J value) {
    place(std::move(value));
    return true;
  }
  bool open(typename J::value_t type) {
    if (stack_.size() >= kMaxJsonDepth) {
      return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    stack_.push_back(place(J(type)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  J& root_;
  std::vector<J*> stack_;
  string_t key_;
  std::optional<std::string> error_;
};

}  // namespace json_detail

// Parses exactly one JSON document (white space around it allowed).
// Throws Error with the parser's description on any fault.
template <class J = Json>
J parse_json(std::string_view text) {
  J root;
  json_detail::StrictBuilder<J> builder(root);
  const bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) throw Error(builder.error().value_or("malformed JSON"));
  return root;
}

// Compact serialisation; text must be valid UTF-8 (an Error otherwise).
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);

// Two-space indented serialisation with no final newline.
std::string pretty(const Json& value);
std::string pretty(const OrderedJson& value);

// The value as an exact signed 64-bit integer; none for floats, other types
// and unsigned values above the signed range.
template <class J>
std::optional<std::int64_t> as_int64(const J& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.template get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

// Optional string fields: absent and null give none, a string gives its text,
// anything else gives an error (callers add their own message).
std::optional<std::string> optional_string(const Json& object, const std::string& key);

// Record fields read with the messages of a typed reader: a missing member is
// "missing field `key`", a value of another type "invalid type: …, expected …".
const Json& required_member(const Json& object, const std::string& key);
const std::string& string_field(const Json& value, const std::string& key);
// Refuses an object member named outside `names`: "unknown field `key`".
void only_members(const Json& object, std::initializer_list<std::string_view> names);

}  // namespace tidewick
