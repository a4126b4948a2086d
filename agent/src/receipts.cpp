/*
 * Converts delivery receipts between the Status enum, its word names and JSON, and ranks statuses
 * for advancing. Names come from one table indexed by the enum's integer value, so name and
 * parse_status rely on that table following the enum's declaration order. Receipt::from_json
 * accepts either a keyed object or a five-element array and sends the status through status_field,
 * so an unrecognised word fails with the list of accepted words. to_json always writes the object
 * form.
 */
#include "agent/src/receipts.hpp"

#include <fmt/format.h>

#include "common/error.hpp"

namespace receipts {

using tidewick::Error;
using tidewick::Json;

namespace {

// Entry i must name Status i: name(Status::read) is kStatusNames[3], "read", and
// parse_status("read") casts 3 back to Status::read.
constexpr std::string_view kStatusNames[] = {"not_sent", "sent", "delivered", "read", "failed", "unknown"};

Status status_field(const Json& value) {
  const std::string& word = tidewick::string_field(value, "status");
  // parse_status does the lookup; a word outside the table falls through to an error that names
  // all six accepted words.
  if (const auto status = parse_status(word)) return *status;
  throw Error(
      fmt::format("unknown variant `{}`, expected one of `not_sent`, `sent`, `delivered`, `read`, "
                  "`failed`, `unknown`",
                  word));
}

// An optional string given as a value (array form): null or a string.
std::optional<std::string> optional_value(const Json& value, const std::string& key) {
  // In the array form a null element means absent; any other value goes to string_field with the
  // key, which supplies its error.
  if (value.is_null()) return std::nullopt;
  return tidewick::string_field(value, key);
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// The table is indexed directly, so the cast must give 0 to 5, which the six declared enumerators
// do.
std::string_view name(Status status) { return kStatusNames[static_cast<int>(status)]; }

std::optional<Status> parse_status(std::string_view word) {
  for (int i = 0; i < static_cast<int>(std::size(kStatusNames)); ++i) {
    if (kStatusNames[i] == word) return static_cast<Status>(i);
  }
  return std::nullopt;
}

// This ranking differs from declaration order: unknown sits just above not_sent and below sent,
// and failed ranks highest, so standing(failed) is 5 against 4 for read.
int standing(Status status) {
  switch (status) {
    case Status::not_sent:
      return 0;
    case Status::unknown:
      return 1;
    case Status::sent:
      return 2;
    case Status::delivered:
      return 3;
    case Status::read:
      return 4;
    case Status::failed:
      return 5;
  }
  return 0;
}

Json Receipt::to_json() const {
  Json out = Json::object();
  out["error"] = optional_json(error);
  out["guid"] = optional_json(guid);
  out["observedSender"] = optional_json(observed_sender);
  out["service"] = service;
  out["status"] = std::string(name(status));
  return out;
}

Receipt Receipt::from_json(const Json& value) {
  Receipt receipt;
  if (value.is_object()) {
    receipt.status = status_field(tidewick::required_member(value, "status"));
    receipt.guid = tidewick::optional_string(value, "guid");
    receipt.service = tidewick::string_field(tidewick::required_member(value, "service"), "service");
    receipt.error = tidewick::optional_string(value, "error");
    receipt.observed_sender = tidewick::optional_string(value, "observedSender");
    return receipt;
  }
  if (value.is_array()) {
    // Exactly five elements are required, in Receipt field order: status, guid, service, error,
    // observedSender.
    if (value.size() != 5) {
      throw Error(fmt::format("invalid length {}, expected struct Receipt with 5 elements", value.size()));
    }
    receipt.status = status_field(value[0]);
    receipt.guid = optional_value(value[1], "guid");
    receipt.service = tidewick::string_field(value[2], "service");
    receipt.error = optional_value(value[3], "error");
    receipt.observed_sender = optional_value(value[4], "observedSender");
    return receipt;
  }
  throw Error(fmt::format("invalid type: {}, expected struct Receipt", value.type_name()));
}

// Only a receipt that has a guid and reads sent, delivered or unknown counts; not_sent, read and
// failed are treated as settled, so a read receipt is never in flight.
bool in_flight(const Receipt& receipt) {
  return receipt.guid.has_value() &&
         (receipt.status == Status::sent || receipt.status == Status::delivered || receipt.status == Status::unknown);
}

}  // namespace receipts
