/*
 * Reads, checks and writes the JSON records of an outbox batch job. Part::from_json accepts a part
 * with exactly its variant's keys. BatchReceipt::from_json reads either an object or a two-element
 * array. parse then adds the batch rules: version 2, one to six parts, indexes matching positions,
 * a text part only first, and unique non-blank GUIDs. to_json flattens each part's receipt fields
 * next to its index and kind.
 */
#include "agent/src/batch_records.hpp"

#include <fmt/format.h>

#include <set>

#include "common/error.hpp"
#include "common/unicode.hpp"

namespace batch {

using receipts::Receipt;
using receipts::Status;
using tidewick::Error;
using tidewick::Json;

namespace {

// Rejects the first key not in `keys`; whether a key is present is checked separately by
// required_member.
void only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) throw Error(fmt::format("unknown field `{}`", key));
  }
}

std::uint64_t unsigned_field(const Json& value, const std::string& key, std::uint64_t maximum) {
  const auto number = tidewick::as_int64(value);
  // For example, 256 against a maximum of 255 throws, so the later uint8 cast never truncates.
  if (!number || *number < 0 || static_cast<std::uint64_t>(*number) > maximum) {
    throw Error(fmt::format("invalid value for `{}`, expected an integer from 0 to {}", key, maximum));
  }
  return static_cast<std::uint64_t>(*number);
}

PartReceipt part_receipt(const Json& value) {
  if (!value.is_object()) throw Error(fmt::format("invalid type: {}, expected struct PartReceipt", value.type_name()));
  PartReceipt part;
  part.index = unsigned_field(tidewick::required_member(value, "index"), "index", INT64_MAX);
  part.kind = tidewick::string_field(tidewick::required_member(value, "kind"), "kind");
  // The receipt's fields are read from the same object as index and kind.
  part.receipt = receipts::Receipt::from_json(value);
  return part;
}

std::vector<PartReceipt> part_receipts(const Json& value) {
  if (!value.is_array()) throw Error(fmt::format("invalid type: {}, expected a sequence of parts", value.type_name()));
  std::vector<PartReceipt> parts;
  for (const Json& item : value) parts.push_back(part_receipt(item));
  return parts;
}

// Checks one part; the first failing rule decides.
void check_part(const PartReceipt& part, std::size_t position) {
  // A text part may only come first: [text, attachment] passes, while [attachment, text] fails at
  // position 1.
  const bool kind_ok = part.kind == "attachment" || (position == 0 && part.kind == "text");
  if (part.index != position || !kind_ok) throw Error("Invalid batch part");
  const Status status = part.receipt.status;
  const bool needs_guid =
      status == Status::sent || status == Status::delivered || status == Status::read || status == Status::failed;
  // Sent, delivered, read and failed parts must name a GUID, and not_sent must not; other statuses
  // may go either way.
  if (needs_guid && !part.receipt.guid) throw Error("Receipt GUID missing");
  if (status == Status::not_sent && part.receipt.guid) throw Error("Unsent part has a receipt");
}

}  // namespace

Part Part::from_json(const Json& value) {
  if (!value.is_object()) throw Error(fmt::format("invalid type: {}, expected a batch part", value.type_name()));
  const std::string& kind = tidewick::string_field(tidewick::required_member(value, "kind"), "kind");
  Part part;
  if (kind == "text") {
    // Each variant allows only its own keys, so an attachment part that also has a body field
    // throws.
    only_keys(value, {"kind", "body"});
    part.kind = Kind::text;
    part.body = tidewick::string_field(tidewick::required_member(value, "body"), "body");
  } else if (kind == "attachment") {
    only_keys(value, {"kind", "url"});
    part.kind = Kind::attachment;
    part.url = tidewick::string_field(tidewick::required_member(value, "url"), "url");
  } else {
    throw Error(fmt::format("unknown variant `{}`, expected `text` or `attachment`", kind));
  }
  return part;
}

Json BatchReceipt::to_json() const {
  Json parts_json = Json::array();
  for (const PartReceipt& part : parts) {
    Json item = part.receipt.to_json();
    // index and kind are set on the receipt's own object, giving the flat shape that part_receipt
    // reads back.
    item["index"] = part.index;
    item["kind"] = part.kind;
    parts_json.push_back(std::move(item));
  }
  Json out = Json::object();
  out["parts"] = std::move(parts_json);
  out["receiptVersion"] = receipt_version;
  return out;
}

BatchReceipt BatchReceipt::from_json(const Json& value) {
  BatchReceipt receipt;
  if (value.is_object()) {
    only_keys(value, {"receiptVersion", "parts"});
    receipt.receipt_version = static_cast<std::uint8_t>(
        unsigned_field(tidewick::required_member(value, "receiptVersion"), "receiptVersion", 255));
    receipt.parts = part_receipts(tidewick::required_member(value, "parts"));
    return receipt;
  }
  if (value.is_array()) {
    // The array form is [receiptVersion, parts] in that order.
    if (value.size() != 2) {
      throw Error(fmt::format("invalid length {}, expected struct BatchReceipt with 2 elements", value.size()));
    }
    receipt.receipt_version = static_cast<std::uint8_t>(unsigned_field(value[0], "receiptVersion", 255));
    receipt.parts = part_receipts(value[1]);
    return receipt;
  }
  throw Error(fmt::format("invalid type: {}, expected struct BatchReceipt", value.type_name()));
}

BatchReceipt BatchReceipt::parse(const Json& value) {
  BatchReceipt receipt = from_json(value);
  // Shape errors from from_json come first, then version and count, then each part, then the
  // GUIDs.
  if (receipt.receipt_version != 2 || receipt.parts.empty() || receipt.parts.size() > 6) {
    throw Error("Invalid batch receipt");
  }
  for (std::size_t i = 0; i < receipt.parts.size(); ++i) check_part(receipt.parts[i], i);
  std::set<std::string> seen;
  for (const PartReceipt& part : receipt.parts) {
    const auto& guid = part.receipt.guid;
    // set::insert reports false on a repeat, so a second part with a GUID already seen throws, as
    // does a blank one.
    if (guid && (unicode::is_blank(*guid) || !seen.insert(*guid).second)) {
      throw Error("Duplicate or missing receipt GUID");
    }
  }
  return receipt;
}

// An empty parts list is never in flight.
bool in_flight(const BatchReceipt& receipt) {
  for (const PartReceipt& part : receipt.parts) {
    if (receipts::in_flight(part.receipt)) return true;
  }
  return false;
}

}  // namespace batch
