// Sending one piece of a CRM message through the send helper, and proving in
// the Messages database that it left.
#include <algorithm>
#include <utility>

#include "agent/src/api.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "agent/src/review/routes.hpp"
#include "agent/src/run/runtime.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace runtime {

namespace fs = std::filesystem;
using diagnostics::DispatchOutcome;
using diagnostics::MessagesStep;
using diagnostics::SendStage;
using diagnostics::staged;
using receipts::Receipt;
using receipts::Status;
using tidewick::Error;
using tidewick::Json;

namespace {

// LIMIT 2 is enough to tell a message in exactly one chat from one joined to several.
constexpr messages::FixedSql kMessageChatsSql =
    "SELECT c.guid FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID JOIN chat c ON "
    "c.ROWID=j.chat_id WHERE m.guid=? AND m.is_from_me=1 LIMIT 2";

// A missing or unusable helper path fails at the helper_configuration stage before any arguments
// are built.
std::string helper_program() {
  std::optional<std::string> path = helper_path();
  if (!path) {
    throw diagnostics::at_stage(Error("SENDHELM_BIN is not set or not valid UTF-8"), SendStage::helper_configuration);
  }
  return std::move(*path);
}

// The helper's service word for a recipient without a pinned chat and not iMessage-only.
std::string automatic_service(messages::Messages& messages, const std::string& to) {
  // Only a recipient with exactly one route candidate gets a fixed service: that chat's last reply
  // service maps imessage to imessage and sms or mms to sms; anything else, including no service,
  // leaves the helper on auto, and errors are tagged as the prepare stage.
  return staged(SendStage::prepare, [&]() -> std::string {
    const std::vector<std::string> candidates = messages.route_candidates(to);
    if (candidates.size() != 1) return "auto";
    const std::optional<std::string> last = messages.reply_service(candidates.front());
    const std::string_view service = messages::service(last.value_or(""));
    if (service == "imessage") return "imessage";
    if (service == "sms" || service == "mms") return "sms";
    return "auto";
  });
}

std::string helper_service(messages::Messages& messages, const std::string& to,
                           const store::ReplyPreferences& preferences) {
  // Order matters: iMessage-only or an address containing @ forces imessage before a pinned chat
  // can ask for auto.
  if (preferences.imessage_only || to.find('@') != std::string::npos) return "imessage";
  if (preferences.chat_guid) return "auto";
  return automatic_service(messages, to);
}

// With strict, a file and no pinned chat, the result is send --to X --service S --json
// --no-sms-fallback --file P, with no --text; a non-strict send with a file passes both --text and
// --file.
std::vector<std::string> send_arguments(const std::string& to, const std::string& text,
                                        const std::optional<fs::path>& file, const store::ReplyPreferences& preferences,
                                        const std::string& service, bool strict) {
  std::vector<std::string> args = {"send"};
  if (preferences.chat_guid) {
    args.insert(args.end(), {"--chat-guid", *preferences.chat_guid});
  } else {
    args.insert(args.end(), {"--to", to});
  }
  args.insert(args.end(), {"--service", service, "--json"});
  if (preferences.imessage_only || strict) args.emplace_back("--no-sms-fallback");
  if (!(strict && file)) args.insert(args.end(), {"--text", text});
  if (file) {
    if (!tidewick::valid_utf8(file->native())) {
      throw diagnostics::at_stage(Error("Attachment path is not valid UTF-8"), SendStage::prepare);
    }
    args.insert(args.end(), {"--file", file->native()});
  }
  // A program argument ends at its first NUL byte: what the helper got would not be what was asked.
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      throw diagnostics::at_stage(Error("Send argument holds a NUL byte"), SendStage::prepare);
    }
  }
  return args;
}

// A timed-out helper may have sent; only a helper that said it never started is taken at its word.
bool reconcilable(const Error& error) {
  // Only a helper or Apple event timeout qualifies, and it is reconciled when the exit details are
  // absent or report any outcome other than not_started.
  const SendStage* stage = error.find<SendStage>();
  if (stage == nullptr || (*stage != SendStage::helper_timeout && *stage != SendStage::apple_event_timeout)) {
    return false;
  }
  const SendHelperExit* exit = error.find<SendHelperExit>();
  return exit == nullptr || exit->dispatch_outcome != DispatchOutcome::not_started;
}

// The row the helper reported, proved to be this send.
Receipt verified_receipt(messages::Messages& messages, const Json& reply, const std::string& to,
                         const std::string& text, const std::optional<fs::path>& file, std::int64_t baseline) {
  // The reply must carry a guid, the row must match this recipient, text and file after the
  // baseline, and a receipt must exist; a receipt still unknown is polled further.
  const std::string guid = staged(SendStage::receipt_id_missing, [&] { return api::required(reply, "guid"); });
  const bool matches =
      staged(SendStage::receipt_lookup, [&] { return messages.verify_sent_part(guid, baseline, to, text, file); });
  if (!matches) throw diagnostics::send_error(SendStage::receipt_unmatched);
  const std::optional<Receipt> found = staged(SendStage::receipt_lookup, [&] { return messages.receipt(guid); });
  if (!found) throw diagnostics::send_error(SendStage::receipt_unmatched);
  if (found->status == Status::unknown) return wait_for_part_receipt(messages, *found);
  return *found;
}

// The rows object lives only inside the block, before the chats are compared; zero chats, two
// chats or a different chat all throw.
void check_pinned_chat(messages::Messages& messages, const Receipt& receipt, const std::string& pinned) {
  if (!receipt.guid) throw diagnostics::send_error(SendStage::receipt_id_missing);
  std::vector<std::string> chats;
  {
    sqlite::Use rows(messages.statement(kMessageChatsSql));
    rows->bind(1, *receipt.guid);
    while (rows->step()) chats.push_back(rows->read_text(0));
  }
  if (chats.size() != 1 || chats.front() != pinned) {
    throw Error("Outgoing message was not verified in the selected conversation");
  }
}

// Applied to every receipt send returns after the helper runs, whether verified, waited for or
// reconciled.
Receipt checked(messages::Messages& messages, Receipt receipt, const store::ReplyPreferences& preferences) {
  if (preferences.chat_guid) check_pinned_chat(messages, receipt, *preferences.chat_guid);
  if (preferences.imessage_only && receipt.service != "imessage") {
    throw diagnostics::send_error(SendStage::receipt_service_mismatch);
  }
  return receipt;
}

// kVerifyFor bounds both polling loops below; kVerifyEvery sets their pause.
bool elapsed(clocks::Monotonic start) { return clocks::monotonic() - start >= kVerifyFor; }

std::string not_started_code(const SendHelperExit& exit, bool imessage_only) {
  // Each listed Apple event error gets its own code, and an absent number is read as zero; only
  // -1728 goes on to the step checks, where an iMessage-only recipient or a missing step ends
  // early.
  switch (exit.apple_error.value_or(0)) {
    case -1743:
      return "messages_automation_denied";
    case kAppleEventTimedOut:
      return "messages_automation_timeout";
    case -1728:
      break;
    default:
      return "messages_dispatch_not_started";
  }
  if (imessage_only) return "messages_imessage_unavailable";
  if (!exit.messages_step) return "messages_dispatch_not_started";
  switch (*exit.messages_step) {
    case MessagesStep::chat_lookup:
      return "messages_chat_unavailable";
    case MessagesStep::account_lookup:
    case MessagesStep::account_service_check:
    case MessagesStep::sms_service_lookup:
    case MessagesStep::imessage_service_lookup:
      return "messages_account_unavailable";
    case MessagesStep::account_participant_lookup:
    case MessagesStep::service_participant_lookup:
      return "messages_recipient_unavailable";
    default:
      return "messages_dispatch_not_started";
  }
}

// A not_sent receipt has no guid and an unknown service, so report_send_result adds no receipt
// service for it.
Receipt not_sent(std::string error) { return Receipt{Status::not_sent, std::nullopt, "unknown", std::move(error), {}}; }

// "messages_error_N" with N an unsigned 16-bit number.
std::optional<std::uint16_t> messages_error_number(const std::optional<std::string>& error) {
  // messages_error_42 gives 42, while messages_error_-5, a missing error or another prefix gives
  // nothing; the range check is left to parse_within.
  constexpr std::string_view prefix = "messages_error_";
  if (!error || !error->starts_with(prefix)) return std::nullopt;
  const std::string_view number = std::string_view(*error).substr(prefix.size());
  if (number.starts_with('-')) return std::nullopt;
  return parse_within<std::uint16_t>(number);
}

// What went wrong with a finished send, if anything.
std::optional<Error> problem_of(const SendResult& result) {
  // The route-required code is matched before the status, so the not_sent receipt from an
  // unroutable pinned chat reports imessage_route_required, not receipt_unknown; other statuses
  // count as no problem.
  if (const Error* error = std::get_if<Error>(&result)) return *error;
  const Receipt& receipt = std::get<Receipt>(result);
  if (receipt.status == Status::failed) return diagnostics::send_error(SendStage::receipt_failed);
  if (receipt.error == "messages_imessage_route_required") {
    return diagnostics::send_error(SendStage::imessage_route_required);
  }
  if (receipt.status == Status::not_sent || receipt.status == Status::unknown) {
    return diagnostics::send_error(SendStage::receipt_unknown);
  }
  return std::nullopt;
}

}  // namespace

// Routing is filled first, so even the early not_sent return carries it. The baseline is read
// before the helper runs, so only newer rows can match. A non-pinned, non-strict send ignores the
// helper's reply and matches by recipient and text; pinned or strict sends take the guid the
// helper reported, then prove it.
Receipt send(messages::Messages& messages, const std::string& to, const std::string& text,
             const std::optional<fs::path>& file, const store::ReplyPreferences& preferences, SendTrace& trace,
             bool strict) {
  diagnostics::SendRouting& routing = trace.routing.emplace();
  routing.imessage_only = preferences.imessage_only;
  routing.pinned_chat = preferences.chat_guid.has_value();
  routing.email_recipient = to.find('@') != std::string::npos;

  const std::optional<std::string>& pinned = preferences.chat_guid;
  if (preferences.imessage_only && pinned && !routes::is_imessage_chat(*pinned)) {
    return not_sent("messages_imessage_route_required");
  }
  const std::string program = helper_program();
  const std::string service = helper_service(messages, to, preferences);
  if (pinned) messages.validate_route(to, *pinned);
  const std::vector<std::string> args = send_arguments(to, text, file, preferences, service, strict);
  const std::int64_t baseline = staged(SendStage::messages_baseline, [&] { return messages.tip(); });
  routing.requested_service = diagnostics::transport_service_from_name(service);

  Json reply;
  try {
    reply = run_send_helper(program, args);
  } catch (Error& error) {
    // Errors that cannot be reconciled, including every non-timeout failure, propagate
    // unconverted.
    if (!reconcilable(error)) throw;
    return checked(messages, reconcile_timeout(messages, to, text, file, baseline, std::move(error), trace),
                   preferences);
  }
  if (!pinned && !strict)
    return checked(messages, wait_delivery(messages, to, text, std::nullopt, baseline), preferences);
  return checked(messages, verified_receipt(messages, reply, to, text, file, baseline), preferences);
}

Receipt wait_delivery(messages::Messages& messages, const std::string& to, const std::string& text,
                      const std::optional<fs::path>& file, std::int64_t baseline) {
  // Polls until kVerifyFor passes; the first receipt with a known status wins, and the latest
  // unknown one is kept as the answer at the end, while nothing found at all throws
  // receipt_unmatched.
  const clocks::Monotonic start = clocks::monotonic();
  std::optional<Receipt> kept;
  while (!elapsed(start)) {
    std::optional<Receipt> found =
        staged(SendStage::receipt_lookup, [&] { return messages.sent_part_receipt(to, text, file, baseline); });
    if (found && found->status != Status::unknown) return *found;
    if (found) kept = std::move(found);
    clocks::sleep(kVerifyEvery);
  }
  if (kept) return *kept;
  throw diagnostics::send_error(SendStage::receipt_unmatched);
}

Receipt wait_for_part_receipt(messages::Messages& messages, Receipt receipt) {
  // Sleeps before each lookup, so the first fresh read comes one interval after the call; a row
  // that vanishes throws, and at the deadline the last unknown receipt is returned as it is.
  if (!receipt.guid) throw diagnostics::send_error(SendStage::receipt_id_missing);
  const std::string guid = *receipt.guid;
  const clocks::Monotonic start = clocks::monotonic();
  for (;;) {
    if (elapsed(start)) return receipt;
    clocks::sleep(kVerifyEvery);
    std::optional<Receipt> fresh = staged(SendStage::receipt_lookup, [&] { return messages.receipt(guid); });
    if (!fresh) throw diagnostics::send_error(SendStage::receipt_unmatched);
    if (fresh->status != Status::unknown) return *fresh;
    receipt = std::move(*fresh);
  }
}

Receipt reconcile_timeout(messages::Messages& messages, const std::string& to, const std::string& text,
                          const std::optional<fs::path>& file, std::int64_t baseline, Error helper_error,
                          SendTrace& trace) {
  // The helper error is kept in the trace, so report_send_result queues it even when the wait
  // finds a receipt.
  trace.helper_error = std::move(helper_error);
  return wait_delivery(messages, to, text, file, baseline);
}

SendResult dispatch_receipt_for_service(Error error, bool imessage_only) {
  // Only an exit that says dispatch never started becomes a not_sent receipt; any other error is
  // returned unchanged.
  const SendHelperExit* exit = error.find<SendHelperExit>();
  if (exit == nullptr || exit->dispatch_outcome != DispatchOutcome::not_started) return error;
  return not_sent(not_started_code(*exit, imessage_only));
}

void report_send_result(const config::Config& settings, store::Store& state, std::string_view location,
                        std::string_view outbox_id, const SendResult& result, const std::optional<Error>& helper_error,
                        const std::optional<diagnostics::SendRouting>& routing_in) {
  // Works on a copy of the routing and adds the receipt's service and Messages error number only
  // when the receipt has a guid. Store and incident failures are written to stderr and not
  // rethrown. A helper error is queued, plus the final error when it failed at receipt lookup or
  // the service check; otherwise only a problem from problem_of is queued.
  std::optional<diagnostics::SendRouting> routing = routing_in;
  const Receipt* receipt = std::get_if<Receipt>(&result);
  if (receipt && receipt->guid && routing) {
    routing->receipt_service = diagnostics::transport_service_from_name(receipt->service);
    routing->messages_error = messages_error_number(receipt->error);
  }
  const std::optional<Error> problem = problem_of(result);
  try {
    state.record_diagnostic(location, diagnostics::Code::send_unconfirmed, problem.has_value());
  } catch (const Error&) {
    tidewick::write_stderr_line("send_diagnostic_history_unavailable");
  }
  const auto queue = [&](const Error& error) {
    try {
      incidents::capture_failure(settings, "worker_error", &error, diagnostics::Code::send_unconfirmed,
                                 std::string(outbox_id), routing);
    } catch (const Error&) {
      tidewick::write_stderr_line("send_diagnostic_report_unavailable");
    }
  };
  if (helper_error) {
    queue(*helper_error);
    const Error* error = std::get_if<Error>(&result);
    const SendStage* stage = error ? error->find<SendStage>() : nullptr;
    if (stage && (*stage == SendStage::receipt_lookup || *stage == SendStage::receipt_service_mismatch)) queue(*error);
  } else if (problem) {
    queue(*problem);
  }
}

}  // namespace runtime
