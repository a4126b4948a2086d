// The agent's run loop and its sending through the send helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/src/api.hpp"
#include "agent/src/clocks.hpp"
#include "agent/src/config.hpp"
#include "agent/src/diagnostics.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/runtime_send_helper.hpp"
#include "agent/src/store.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace runtime {

// ---- sending through the send helper ----

// What one send leaves for its report, filled in by `send` even when it succeeds.
struct SendTrace {
  std::optional<tidewick::Error> helper_error;  // a timed-out helper run that was reconciled
  std::optional<diagnostics::SendRouting> routing;
};

// A finished send: the receipt, or the error with its send stage.
using SendResult = std::variant<receipts::Receipt, tidewick::Error>;

// Sends one piece (text, file or both) to the normalised recipient `to` and
// proves it in the Messages database. `strict` is set for the parts of a batch.
receipts::Receipt send(messages::Messages& messages, const std::string& to, const std::string& text,
                       const std::optional<std::filesystem::path>& file, const store::ReplyPreferences& preferences,
                       SendTrace& trace, bool strict);

// Polls for the row the helper sent after `baseline`, for up to 8 s.
receipts::Receipt wait_delivery(messages::Messages& messages, const std::string& to, const std::string& text,
                                const std::optional<std::filesystem::path>& file, std::int64_t baseline);
// Polls a row whose receipt is still unknown, for up to 8 s.
receipts::Receipt wait_for_part_receipt(messages::Messages& messages, receipts::Receipt receipt);
// A timed-out helper may still have sent: keep its error in the trace and look for the row.
receipts::Receipt reconcile_timeout(messages::Messages& messages, const std::string& to, const std::string& text,
                                    const std::optional<std::filesystem::path>& file, std::int64_t baseline,
                                    tidewick::Error helper_error, SendTrace& trace);

// A definite not_sent receipt when the helper said its dispatch never
// started; any other error comes back unchanged.
SendResult dispatch_receipt_for_service(tidewick::Error error, bool imessage_only);

// Records `send_unconfirmed` for the location and queues the incident reports
// of one finished send. Its own failures are only logged.
void report_send_result(const config::Config& settings, store::Store& state, std::string_view location,
                        std::string_view outbox_id, const SendResult& result,
                        const std::optional<tidewick::Error>& helper_error,
                        const std::optional<diagnostics::SendRouting>& routing);

// ---- the outbox ----

// When the outbox is polled next: none before the first poll.
struct PollSchedule {
  std::optional<clocks::Monotonic> next;
  std::chrono::milliseconds delay{0};
};

// One outbox poll: fetches the jobs, moves the schedule, and claims, sends,
// stores and queues each job in order. A job handed out again is not sent
// again: its stored result is queued for reporting once more. A malformed
// job is passed over; the pass then ends with its error after the others.
// After a stop of the run no further job is claimed.
void drain_jobs(api::Api& client, store::Store& state, messages::Messages& reader, const config::Config& settings,
                PollSchedule& schedule);

// ---- the run loop ----

inline constexpr std::chrono::seconds kHeartbeatEvery{15};
inline constexpr std::chrono::seconds kAnnotationEvery{600};
inline constexpr std::chrono::milliseconds kPause{1500};
inline constexpr std::chrono::seconds kComputerNameLimit{3};

// Records one stage's outcome (`failure` null for a success) as the state of
// `code`; a code that has just become active also queues a "worker_error"
// incident. The outcome itself is left to the caller.
void record_operation(store::Store& state, const config::Config& settings, diagnostics::Code code,
                      const tidewick::Error* failure);

// The process id the parent watch follows, from TIDEWICK_AGENT_PARENT_PID:
// none when unset or not UTF-8; an integer parse error, or "Invalid parent
// process" below 2.
std::optional<std::int32_t> parent_process();

// The loop's state from start-up to its end, and one pass of its stages.
// Stages run one after the other on this thread; none overlaps another.
class Loop {
 public:
  // Start-up: parent watch, the loop's Messages reader (its availability
  // recorded), location, inbox cursor, schedules due at once, purge.
  static Loop start(api::Api client, store::Store state);

  // One pass without the pause: false when the loop is over (parent gone, or
  // a stop asked for during a stage). Stage failures are recorded and logged;
  // a failure to record, or of the inbox sync, ends the loop by throwing.
  bool pass();

 private:
  Loop(api::Api client, store::Store state, messages::Messages reader, std::optional<std::int32_t> parent,
       std::int64_t cursor);
  bool parent_gone() const;
  void heartbeat_stage();
  void annotation_stage();
  // The outbox poll, when due, and the receipt watch; both only recorded.
  void outgoing_stages();
  // Runs the inbox sync; its failure is recorded, then ends the loop.
  void inbox_stage();

  api::Api client_;
  store::Store state_;
  messages::Messages reader_;
  std::optional<std::int32_t> parent_;
  std::int64_t cursor_;  // the inbox cursor
  clocks::Monotonic last_heartbeat_;
  clocks::Monotonic last_annotation_;
  PollSchedule outbox_;
};

// The long-running work of `run`: start-up, then passes with a 1.5 s pause
// between them until the parent is gone or a stop is asked for (both
// success). The caller holds the platform::Interrupt: the pause and every
// network wait end at once on a stop, and the pass ends after its stage; a
// send helper already running and store writes are finished first.
void run(api::Api client, store::Store state);

// ---- heartbeat ----

// The heartbeat body from what one heartbeat gathered: whether the Messages
// database could be read, the trimmed computer name, the text of
// messages-setup.json (none when the file is missing) and the wall clock.
tidewick::Json heartbeat_body(bool chat_db, const std::string& label, const std::optional<std::string>& snapshot,
                              std::int64_t now);

// One heartbeat: gathers the body and POSTs it.
void heartbeat_tick(api::Api& client);

// ---- receipt watch ----

// One pass of the receipt watch over at most 50 due watches of the location:
// each stored result owed to the service is posted, and each sent message is
// followed until its receipt is final, posted again after every change. A
// failed watch is retried later; the pass then fails with "Could not update a
// message receipt" over the first failure. After a stop of the run no further
// watch is taken.
void report_receipts(api::Api& client, store::Store& state, messages::Messages& reader, const config::Config& settings);

// ---- contact annotation ----

// Looks the candidate contacts' addresses up in the Messages database and
// posts the services found; returns {checked, matched, matches}.
tidewick::Json annotate(api::Api& client, messages::Messages& reader);

// The receipt to keep after a fresh reading: a status never moves back, and a
// receipt never changes its row or turns from delivered or read to failed.
receipts::Receipt advance_receipt(const receipts::Receipt& stored, receipts::Receipt fresh);

}  // namespace runtime
