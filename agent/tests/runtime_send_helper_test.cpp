// What the agent reads out of a failed send helper run.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/src/diagnostics.hpp"
#include "agent/src/runtime_send_helper.hpp"

namespace {

using diagnostics::DispatchOutcome;
using diagnostics::MessagesStep;
using runtime::SendHelperExit;

// One table row: the helper's exit status (empty when it stopped without one), its stderr, and the
// SendHelperExit that helper_exit must return, which the rows fill as status, AppleScript error
// number, step and dispatch outcome.
struct ExitCase {
  const char* name;
  std::optional<std::int32_t> status;
  std::string err;
  SendHelperExit expected;
};

// The rows pin the parsing rules. A step counts only when a full stop ends its line and the number
// is negative and within 16 bits: "+17", "5" and "-40000" keep their number but lose the step. A
// number must be a whole signed value within 32 bits: "-2147483649" is one below the 32-bit
// minimum and gives no number. Only the first failure line is read. A dispatch line must begin a
// line, appear once and name a known outcome, and a trailing CR is dropped. One byte that is not
// UTF-8 leaves only the status.
TEST(HelperExit, ReadsTheFailureLineAndTheDispatchLine) {
  const std::string failed = "Messages automation failed with AppleScript error ";
  const std::string dispatch = "TIDEWICK_DISPATCH_V1 ";
  const ExitCase cases[] = {
      {"step ended by a full stop",
       1,
       failed + "-1728. Tidewick step: chat_lookup.\n",
       {1, -1728, MessagesStep::chat_lookup, std::nullopt}},
      {"step without the final full stop",
       1,
       failed + "-1728. Tidewick step: chat_lookup\n",
       {1, -1728, std::nullopt, std::nullopt}},
      {"step ended by a later full stop",
       1,
       failed + "-1728. Tidewick step: account_lookup\nmore.",
       {1, -1728, std::nullopt, std::nullopt}},
      {"number without a step", 1, failed + "-1743.", {1, -1743, std::nullopt, std::nullopt}},
      {"plus sign", 2, failed + "+17. Tidewick step: chat_lookup.", {2, 17, std::nullopt, std::nullopt}},
      {"positive step number", 1, failed + "5. Tidewick step: chat_lookup.", {1, 5, std::nullopt, std::nullopt}},
      {"lone sign", 1, failed + "-.", {1, std::nullopt, std::nullopt, std::nullopt}},
      {"letters", 1, failed + "-17x.", {1, std::nullopt, std::nullopt, std::nullopt}},
      {"beyond 32 bits", 1, failed + "-2147483649.", {1, std::nullopt, std::nullopt, std::nullopt}},
      {"step number beyond 16 bits",
       1,
       failed + "-40000. Tidewick step: chat_lookup.",
       {1, -40000, std::nullopt, std::nullopt}},
      {"unknown step", 1, failed + "-1728. Tidewick step: teleport.", {1, -1728, std::nullopt, std::nullopt}},
      {"only the first failure line counts",
       1,
       failed + "-1712.\n" + failed + "-1743. Tidewick step: chat_lookup.",
       {1, -1712, std::nullopt, std::nullopt}},
      {"dispatch line with CRLF",
       1,
       dispatch + "not_started\r\n",
       {1, std::nullopt, std::nullopt, DispatchOutcome::not_started}},
      {"dispatch line without a newline",
       1,
       "noise\n" + dispatch + "still_in_flight",
       {1, std::nullopt, std::nullopt, DispatchOutcome::still_in_flight}},
      {"two dispatch lines, even agreeing",
       1,
       dispatch + "not_started\n" + dispatch + "not_started\n",
       {1, std::nullopt, std::nullopt, std::nullopt}},
      {"unknown outcome", 1, dispatch + "maybe\n", {1, std::nullopt, std::nullopt, std::nullopt}},
      {"prefix inside a line", 1, "x" + dispatch + "not_started\n", {1, std::nullopt, std::nullopt, std::nullopt}},
      {"not UTF-8",
       1,
       failed + "-1743. Tidewick step: chat_lookup.\n\xff\n" + dispatch + "not_started",
       {1, std::nullopt, std::nullopt, std::nullopt}},
      {"killed by a signal", -9, "", {-9, std::nullopt, std::nullopt, std::nullopt}},
      {"stopped", std::nullopt, "", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  // The row name goes with each mismatch, so a failing row can be told apart in the one loop.
  for (const ExitCase& c : cases) {
    EXPECT_EQ(runtime::helper_exit(c.status, c.err), c.expected) << c.name;
  }
}

}  // namespace
