// The receipt watch: reports each stored outbox result to the service and
// follows sent messages in the Messages database until their receipt is final.
#include <algorithm>

#include "agent/src/batch_records.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/run/runtime.hpp"

namespace runtime {

using tidewick::Error;
using tidewick::Json;

namespace {

constexpr std::int64_t kKeepReportedMs = 604'800'000;  // seven days
constexpr std::int64_t kRecheckMs = 5'000;
constexpr std::int64_t kFirstRetryMs = 15'000;
constexpr std::int64_t kLongestRetryMs = 300'000;

// Error cause: the watched message has no row in the Messages database (yet, or any more).
struct ReceiptRowMissing {};

// What one check of a watch found.
struct Check {
  Json result;  // the current result value
  bool changed = false;
  bool in_flight = false;
};

bool is_batch(const Json& value) {
  if (!value.is_object()) return false;
  const auto version = value.find("receiptVersion");
  return version != value.end() && tidewick::as_int64(*version) == 2;
}

// The stored receipt advanced by what Messages says now; `missing` names the failure of a vanished row.
receipts::Receipt advanced(messages::Messages& reader, const receipts::Receipt& stored, const std::string& guid,
                           const char* missing) {
  std::optional<receipts::Receipt> fresh = reader.receipt(guid);
  if (!fresh) throw Error(missing, ReceiptRowMissing{});
  return advance_receipt(stored, std::move(*fresh));
}

Check check_batch(messages::Messages& reader, const Json& stored) {
  batch::BatchReceipt receipt = batch::BatchReceipt::parse(stored);
  bool changed = false;
  for (batch::PartReceipt& part : receipt.parts) {
    // Final parts and parts without a row stay as they are, unread.
    if (!receipts::in_flight(part.receipt)) continue;
    receipts::Receipt merged = advanced(reader, part.receipt, *part.receipt.guid, "Messages receipt unavailable");
    if (merged != part.receipt) {
      changed = true;
      part.receipt = std::move(merged);
    }
  }
  return {changed ? receipt.to_json() : stored, changed, batch::in_flight(receipt)};
}

Check check_single(messages::Messages& reader, const receipts::Watch& watch, const Json& stored) {
  if (!watch.guid) return {stored, false, false};
  const receipts::Receipt receipt = receipts::Receipt::from_json(stored);
  const receipts::Receipt merged = advanced(reader, receipt, *watch.guid, "Messages receipt is unavailable");
  const bool changed = merged != receipt;
  return {changed ? merged.to_json() : stored, changed, receipts::in_flight(merged)};
}

void report(api::Api& client, const std::string& outbox_id, const Json& result) {
  platform::fault_point("before_result_post");
  client.json("POST", "/v1/devices/outbox/" + api::segment(outbox_id) + "/result", result);
}

void keep(store::Store& state, const std::string& outbox_id) {
  const std::int64_t now = store::now();
  state.keep_receipt_watch(outbox_id, now, now + kRecheckMs);
}

void drop(store::Store& state, const std::string& outbox_id) { state.end_receipt_watch(outbox_id); }

void check_watch(api::Api& client, store::Store& state, messages::Messages& reader, const receipts::Watch& watch) {
  const Json stored = tidewick::parse_json(watch.result);
  Check check;
  try {
    check = is_batch(stored) ? check_batch(reader, stored) : check_single(reader, watch, stored);
  } catch (const Error& error) {
    // A row that never shows up would otherwise keep its result from the
    // service for good: report what is stored once, and mark it reported so
    // the seven-day cleanup can end the watch.
    if (error.has<ReceiptRowMissing>() && !watch.reported) {
      report(client, watch.outbox_id, stored);
      state.mark_receipt_reported(watch.outbox_id);
    }
    throw;
  }
  if (check.changed) state.finish_outbox(watch.outbox_id, check.result);
  if (!watch.reported || check.changed) report(client, watch.outbox_id, check.result);
  if (check.in_flight) {
    keep(state, watch.outbox_id);
  } else {
    drop(state, watch.outbox_id);
  }
}

// Puts a failed watch off: 15 s, doubling with each failure in a row, at most 300 s.
void retry_later(store::Store& state, const std::string& outbox_id) {
  const std::optional<std::int64_t> stored = state.receipt_watch_failures(outbox_id);
  if (!stored) throw Error("Receipt watch is missing");
  const std::int64_t failures = *stored;
  if (failures < 0) throw Error("Receipt retry state is invalid");
  const std::int64_t delay = std::min(kFirstRetryMs << std::min<std::int64_t>(failures, 5), kLongestRetryMs);
  const std::int64_t now = store::now();
  state.put_off_receipt_watch(outbox_id, now, now + delay);
}

}  // namespace

receipts::Receipt advance_receipt(const receipts::Receipt& stored, receipts::Receipt fresh) {
  using receipts::Status;
  if (stored.guid != fresh.guid) throw tidewick::Error("Messages receipt identity changed");
  if ((stored.status == Status::delivered || stored.status == Status::read) && fresh.status == Status::failed) {
    throw tidewick::Error("Messages receipt has conflicting evidence");
  }
  if (receipts::standing(fresh.status) >= receipts::standing(stored.status)) return fresh;
  return stored;
}

void report_receipts(api::Api& client, store::Store& state, messages::Messages& reader,
                     const config::Config& settings) {
  const std::string& location = settings.location();
  state.end_reported_receipt_watches(store::now() - kKeepReportedMs);
  std::optional<Error> first_failure;
  for (const receipts::Watch& watch : state.receipt_watches(location, store::now())) {
    if (platform::stop_requested()) break;  // the rest are due again on the next run
    try {
      check_watch(client, state, reader, watch);
    } catch (Error& error) {
      // A failure here ends the pass; the watches after it wait for the next one.
      retry_later(state, watch.outbox_id);
      if (!first_failure) first_failure = std::move(error);
    }
  }
  if (first_failure) throw std::move(*first_failure).context("Could not update a message receipt");
}

}  // namespace runtime
