// Receipts of sent messages as they are stored, reported and watched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace receipts {

// What is known about a sent message, in declaration order.
enum class Status { not_sent, sent, delivered, read, failed, unknown };

std::string_view name(Status status);
// None for a word that names no status.
std::optional<Status> parse_status(std::string_view word);
// Standing used when advancing: not_sent, unknown, sent, delivered, read, failed.
int standing(Status status);

// The delivery receipt of one outgoing message.
struct Receipt {
  Status status = Status::not_sent;
  std::optional<std::string> guid;
  std::string service = "unknown";
  std::optional<std::string> error;
  std::optional<std::string> observed_sender;  // "observedSender"

  // All five keys, absent values as null, keys in ascending order.
  tidewick::Json to_json() const;
  // An object ("status" and "service" required, unknown keys ignored) or an
  // array of the five values in field order; throws on anything else.
  static Receipt from_json(const tidewick::Json& value);

  bool operator==(const Receipt&) const = default;
};

// A receipt stays in flight while it names a row and may still change.
bool in_flight(const Receipt& receipt);

// One due row of the store's delivery watch.
struct Watch {
  std::string outbox_id;
  std::optional<std::string> guid;
  std::string result;  // the stored result JSON text
  bool reported = false;
};

}  // namespace receipts
