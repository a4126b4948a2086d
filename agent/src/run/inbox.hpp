// The inbox sync: new one-to-one Messages conversations into the CRM, one
// batch of rows above the inbox cursor per pass of the run loop.
#pragma once

#include <cstdint>
#include <string>

#include "agent/src/api.hpp"
#include "agent/src/config.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/store.hpp"

namespace inbox {

inline constexpr std::int64_t kBatchRows = 500;

// Settles the next batch of rows above `cursor` (delivered, held for review,
// recorded as unreadable or passed over) and advances the stored and the
// in-memory cursor past it. A message that fails to sync is held, never retried.
// After a stop of the run no further row is taken: the rest stay above the cursor.
void scan_once(api::Api& client, store::Store& state, messages::Messages& reader, const config::Config& settings,
               std::int64_t& cursor);

}  // namespace inbox

namespace runtime {

// The decision for one message: filters, routing by the sync settings or an
// approved link, contact lookup and creation, delivery. Returns when the
// message was delivered, held or passed over; throws when it could not be settled.
void sync_message(api::Api& client, store::Store& state, messages::Messages& reader, const std::string& location,
                  const messages::Message& message);

}  // namespace runtime
