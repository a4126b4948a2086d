/*
 * Stores an unknown receipt before each part goes to the transport and the transport's receipt
 * after it, so the stored result never claims more than is proved; any status other than sent,
 * delivered or read stops the batch.
 */
#include "agent/src/run/batch.hpp"

#include "agent/src/platform.hpp"
#include "agent/src/store.hpp"

namespace batch {

using receipts::Receipt;
using receipts::Status;

void execute(store::Store& state, Job& job, Transport& transport) {
  for (std::size_t i = 0; i < job.parts.size(); ++i) {
    // A stop lets the part in hand finish but starts no other.
    if (platform::stop_requested()) return;
    receipts::Receipt& stored = job.result.parts[i].receipt;
    stored = Receipt{Status::unknown, std::nullopt, "unknown", "delivery_unconfirmed", std::nullopt};
    state.finish_outbox(job.outbox_id, job.result.to_json());
    stored = transport.send(i, job.parts[i]);
    state.finish_outbox(job.outbox_id, job.result.to_json());
    const Status status = stored.status;
    // not_sent, unknown or failed all end the loop here, so later parts are never attempted.
    if (status != Status::sent && status != Status::delivered && status != Status::read) return;
  }
}

}  // namespace batch
