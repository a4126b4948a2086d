// Sending a batch job of the outbox part by part.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "agent/src/batch_records.hpp"
#include "agent/src/receipts.hpp"

namespace store {
class Store;
}

namespace batch {

// The sending side of a batch job.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends part `index`. Always a receipt: a failed send comes back judged,
  // definite (not_sent) or pessimistic (unknown).
  virtual receipts::Receipt send(std::size_t index, const Part& part) = 0;
};

// A claimed batch job and its result as stored so far.
struct Job {
  std::string outbox_id;
  std::vector<Part> parts;
  BatchReceipt result;
};

// Sends the parts in order through `transport`, storing the whole result
// before and after each part, so a stop mid-send leaves that part unknown.
// The first part that did not go out ends the batch, as does a stop asked
// for before a part begins; the rest stay not_sent.
void execute(store::Store& state, Job& job, Transport& transport);

}  // namespace batch
