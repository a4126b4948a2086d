// Receipts of sent messages as they are stored, reported and watched.
#pragma once

#include <optional>
#include <string>

namespace receipts {

// One due row of the store's delivery watch.
struct Watch {
  std::string outbox_id;
  std::optional<std::string> guid;
  std::string result;  // the stored result JSON text
  bool reported = false;
};

}  // namespace receipts
