// The definite receipts the agent gives a dispatch that never started, and the
// reports of a finished send.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "agent/src/config.hpp"
#include "agent/src/diagnostics.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/run/runtime.hpp"
#include "agent/src/store.hpp"
#include "common/error.hpp"
#include "testing/process.hpp"

namespace {

using diagnostics::DispatchOutcome;
using diagnostics::MessagesStep;
using runtime::SendHelperExit;

// Builds an Error like a failed helper exit: status 1, the optional AppleScript number, step and
// dispatch outcome carried as SendHelperExit, tagged with the helper_exit stage.
tidewick::Error helper_failure(std::optional<std::int32_t> apple, std::optional<MessagesStep> step,
                               std::optional<DispatchOutcome> outcome) {
  SendHelperExit exit{1, apple, step, outcome};
  return diagnostics::at_stage(tidewick::Error(std::string(SendHelperExit::message), exit),
                               diagnostics::SendStage::helper_exit);
}

struct DispatchCase {
  std::optional<std::int32_t> apple;
  std::optional<MessagesStep> step;
  // Passed as the second argument to dispatch_receipt_for_service.
  bool imessage_only;
  const char* code;
};

TEST(DispatchReceipt, NotStartedBecomesADefiniteNotSent) {
  // The same number can lead to different codes. -1728 depends on the step and on imessage_only:
  // chat_lookup gives messages_imessage_unavailable when iMessage only and
  // messages_chat_unavailable otherwise. -1712 gives messages_automation_timeout with no step. An
  // unlisted number, or no number, gives messages_dispatch_not_started.
  const DispatchCase cases[] = {
      {-1743, MessagesStep::chat_lookup, false, "messages_automation_denied"},
      {-1712, std::nullopt, true, "messages_automation_timeout"},
      {-1728, MessagesStep::chat_lookup, true, "messages_imessage_unavailable"},
      {-1728, MessagesStep::chat_lookup, false, "messages_chat_unavailable"},
      {-1728, MessagesStep::account_service_check, false, "messages_account_unavailable"},
      {-1728, MessagesStep::imessage_service_lookup, false, "messages_account_unavailable"},
      {-1728, MessagesStep::service_participant_lookup, false, "messages_recipient_unavailable"},
      {-1728, MessagesStep::chat_dispatch, false, "messages_dispatch_not_started"},
      {-1728, std::nullopt, false, "messages_dispatch_not_started"},
      {-1700, MessagesStep::chat_lookup, false, "messages_dispatch_not_started"},
      {std::nullopt, std::nullopt, false, "messages_dispatch_not_started"},
  };
  // Every case uses the not_started outcome, the only one that becomes a receipt.
  for (const DispatchCase& c : cases) {
    const runtime::SendResult result = runtime::dispatch_receipt_for_service(
        helper_failure(c.apple, c.step, DispatchOutcome::not_started), c.imessage_only);
    ASSERT_TRUE(std::holds_alternative<receipts::Receipt>(result)) << c.code;
    // Expected fields are not_sent, no GUID, service "unknown" and the case's code.
    const receipts::Receipt expected{receipts::Status::not_sent, std::nullopt, "unknown", c.code, std::nullopt};
    EXPECT_EQ(std::get<receipts::Receipt>(result), expected);
  }
}

// With the outcome absent, may_have_completed or still_in_flight, the Error is returned unchanged
// and its SendHelperExit keeps the outcome, whatever the AppleScript number.
TEST(DispatchReceipt, AnyOtherOutcomeKeepsTheError) {
  for (const std::optional<DispatchOutcome> outcome :
       {std::optional<DispatchOutcome>(), std::optional(DispatchOutcome::may_have_completed),
        std::optional(DispatchOutcome::still_in_flight)}) {
    const runtime::SendResult result =
        runtime::dispatch_receipt_for_service(helper_failure(-1743, std::nullopt, outcome), false);
    ASSERT_TRUE(std::holds_alternative<tidewick::Error>(result));
    EXPECT_EQ(std::get<tidewick::Error>(result).find<SendHelperExit>()->dispatch_outcome, outcome);
  }
  // An error that carries no SendHelperExit is also passed through, message intact.
  const runtime::SendResult plain = runtime::dispatch_receipt_for_service(tidewick::Error("Invalid recipient"), true);
  ASSERT_TRUE(std::holds_alternative<tidewick::Error>(plain));
  EXPECT_STREQ(std::get<tidewick::Error>(plain).what(), "Invalid recipient");
}

// Fixed 40-character id; the test checks that incident reports carry it unchanged.
constexpr const char* kOutboxId = "0123456789abcdef0123456789abcdef01234567";

// What one finished send leaves behind: the send_unconfirmed state and its incident reports.
class ReportSendResult : public ::testing::Test {
 protected:
  ReportSendResult() {
    settings.cloud_base = "https://cloud.example";
    settings.device_token = "tok";
    settings.location_id = "loc";
  }
  // The helper error is passed apart from the result, so a later failure can be reported alongside
  // the helper's.
  void report(const runtime::SendResult& result, const std::optional<tidewick::Error>& helper_error = std::nullopt) {
    runtime::report_send_result(settings, state, "loc", kOutboxId, result, helper_error, routing);
  }
  // Reads the active flag of the first send_unconfirmed event; false when the store has none.
  bool unconfirmed() {
    for (const auto& event : state.diagnostic_events("loc")) {
      if (event.code == diagnostics::Code::send_unconfirmed) return event.active;
    }
    return false;
  }
  std::vector<incidents::Incident> reports() const {
    return incidents::Queue::open(config.path() / "support.sqlite", incidents::scope(settings)).pending();
  }

  testkit::TempDir config;
  testkit::ScopedEnv config_dir{"TIDEWICK_CONFIG_DIR", config.path().string()};
  config::Config settings;
  store::Store state = store::Store::open(config.path() / "review.sqlite");
  // The fixture's routing asks for the automatic service; the tests below check what reporting
  // changes in it.
  diagnostics::SendRouting routing{false,        true,        false, diagnostics::TransportService::automatic,
                                   std::nullopt, std::nullopt};
};

TEST_F(ReportSendResult, ProblemsAreRecordedAndReportedOnce) {
  using receipts::Status;
  // A failed receipt by SMS with Messages error code messages_error_22.
  const receipts::Receipt failed{Status::failed, "G1", "sms", "messages_error_22", std::nullopt};
  report(failed);
  EXPECT_TRUE(unconfirmed());
  auto queued = reports();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].send_stage, diagnostics::SendStage::receipt_failed);
  EXPECT_EQ(queued[0].outbox_id, kOutboxId);
  ASSERT_TRUE(queued[0].send_routing);
  // The routing learns the receipt's service and Messages' error number.
  EXPECT_EQ(queued[0].send_routing->receipt_service, diagnostics::TransportService::sms);
  // The number 22 comes from the receipt's error code "messages_error_22"; the service "sms"
  // becomes TransportService::sms.
  EXPECT_EQ(queued[0].send_routing->messages_error, 22);

  // A sent receipt clears send_unconfirmed without filing a report.
  report(receipts::Receipt{Status::sent, "G2", "imessage", std::nullopt, std::nullopt});
  EXPECT_FALSE(unconfirmed());
  EXPECT_EQ(reports().size(), 1u) << "a good send reports nothing";
}

TEST_F(ReportSendResult, AReconciledTimeOutIsReportedWithTheLookupThatFollowedIt) {
  const tidewick::Error timed_out = diagnostics::send_error(diagnostics::SendStage::helper_timeout);
  const tidewick::Error lookup = diagnostics::send_error(diagnostics::SendStage::receipt_lookup);
  // The helper timed out and the lookup that followed failed as well: both are queued, helper
  // first.
  report(lookup, timed_out);
  auto queued = reports();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].send_stage, diagnostics::SendStage::helper_timeout);
  EXPECT_EQ(queued[1].send_stage, diagnostics::SendStage::receipt_lookup);
  EXPECT_TRUE(unconfirmed());
}

TEST_F(ReportSendResult, OnlyTheHelperErrorWhenTheLaterFailureIsAnother) {
  // A later receipt_unmatched failure is not queued; only the helper's timeout is.
  report(diagnostics::send_error(diagnostics::SendStage::receipt_unmatched),
         diagnostics::send_error(diagnostics::SendStage::helper_timeout));
  auto queued = reports();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].send_stage, diagnostics::SendStage::helper_timeout);
}

}  // namespace
