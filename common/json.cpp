/*
 * Writes JSON values as compact or two-space text, refusing text that is not valid UTF-8, and
 * reads record fields with the messages a typed reader would give. All four writers go through one
 * template, `dump`, whatever the key order of the value. The field helpers look up a member and
 * throw Error on a missing member, a wrong type or an unknown name.
 */
#include "common/json.hpp"

#include <algorithm>

namespace tidewick {

namespace {

template <class J>
std::string dump(const J& value, int indent) {
  try {
    // An indent of -1 writes no newlines at all. False leaves non-ASCII characters as raw UTF-8
    // bytes rather than escapes. The strict handler throws on invalid UTF-8 instead of replacing
    // it.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw Error("JSON text is not valid UTF-8", std::string(e.what()));
  }
}

}  // namespace

std::string compact(const Json& value) { return dump(value, -1); }
std::string compact(const OrderedJson& value) { return dump(value, -1); }
std::string pretty(const Json& value) { return dump(value, 2); }
std::string pretty(const OrderedJson& value) { return dump(value, 2); }

std::optional<std::string> optional_string(const Json& object, const std::string& key) {
  const auto it = object.find(key);
  // An absent member and an explicit null are treated alike.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error("\"" + key + "\" must be a string or null");
  return it->get<std::string>();
}

const Json& required_member(const Json& object, const std::string& key) {
  const auto it = object.find(key);
  if (it == object.end()) throw Error("missing field `" + key + "`");
  return *it;
}

const std::string& string_field(const Json& value, const std::string& key) {
  if (!value.is_string()) {
    throw Error("invalid type: " + std::string(value.type_name()) + ", expected a string for `" + key + "`");
  }
  return value.get_ref<const std::string&>();
}

// Each member is looked up in `names` by linear search, so an empty list refuses any member. For a
// `Json` object the keys come in byte order, so the smallest unknown key is the one reported.
void only_members(const Json& object, std::initializer_list<std::string_view> names) {
  for (const auto& item : object.items()) {
    if (std::find(names.begin(), names.end(), item.key()) == names.end()) {
      throw Error("unknown field `" + item.key() + "`");
    }
  }
}

}  // namespace tidewick
