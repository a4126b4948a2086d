// The records of a batch job of the outbox: its parts and the receipt of the
// whole batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/src/receipts.hpp"
#include "common/json.hpp"

namespace batch {

// One item of a batch job: a text to send or a file to download and send.
struct Part {
  enum class Kind { text, attachment };
  Kind kind = Kind::text;
  std::string body;  // text parts
  std::string url;   // attachment parts

  // Exactly {"kind":"text","body":...} or {"kind":"attachment","url":...}.
  static Part from_json(const tidewick::Json& value);
  bool operator==(const Part&) const = default;
};

// The receipt of one part, the receipt's fields at the same level.
struct PartReceipt {
  std::uint64_t index = 0;
  std::string kind;  // "text" or "attachment"
  receipts::Receipt receipt;

  bool operator==(const PartReceipt&) const = default;
};

struct BatchReceipt {
  std::uint8_t receipt_version = 2;  // "receiptVersion"
  std::vector<PartReceipt> parts;

  // "parts" before "receiptVersion", each part's keys in ascending order.
  tidewick::Json to_json() const;
  // Reads the shape only: an object with exactly the two keys, or an array of the two values.
  static BatchReceipt from_json(const tidewick::Json& value);
  // Reads and validates a stored batch result.
  static BatchReceipt parse(const tidewick::Json& value);

  bool operator==(const BatchReceipt&) const = default;
};

// In flight while some part names a row and may still change.
bool in_flight(const BatchReceipt& receipt);

}  // namespace batch
