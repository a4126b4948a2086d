// Answering a group chat from the review window through the send helper.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "agent/src/api.hpp"
#include "agent/src/clocks.hpp"
#include "agent/src/diagnostics.hpp"
#include "agent/src/review/groups.hpp"
#include "agent/src/review/review.hpp"
#include "agent/src/runtime_send_helper.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/unicode.hpp"

namespace groups {

using diagnostics::SendStage;
using tidewick::Error;
using tidewick::Json;

namespace {

constexpr std::size_t kLargestRequest = 65'536;
constexpr std::size_t kLongestText = 16'000;

GroupReply read_request(int input) {
  // One byte past the limit is enough to know the request is too large.
  const std::string bytes = tidewick::with_context("Group reply could not be read",
                                                   [&] { return tidewick::read_up_to(input, kLargestRequest + 1); });
  if (bytes.size() > kLargestRequest) throw Error("Group reply too large");
  return GroupReply::parse(bytes);
}

void check_text(const std::string& text) {
  if (unicode::is_blank(text) || text.size() > kLongestText) throw Error("Enter a message of up to 16000 bytes");
  // A program argument ends at its first NUL byte: the helper would send less than was asked.
  if (text.find('\0') != std::string::npos) throw Error("The message cannot contain a NUL character");
}

// The group must still have exactly the participants the user answered.
void check_members(messages::Messages& reader, std::int64_t chat_id, std::vector<std::string> members) {
  std::vector<std::string> current = participants(reader, chat_id);
  std::sort(members.begin(), members.end());
  std::sort(current.begin(), current.end());
  const bool blank =
      std::any_of(current.begin(), current.end(), [](const std::string& id) { return unicode::is_blank(id); });
  if (current.size() < 2 || blank || current != members) throw Error("Group participants changed or unavailable");
}

// The label of the message the helper says it sent, proved once from the database.
std::string_view sent_label(messages::Messages& reader, const Json& answer, std::int64_t chat_id,
                            const std::string& text, std::int64_t baseline) {
  const std::string guid = api::required(answer, "guid");
  const std::optional<std::string> found = reader.find_group_text_guid(chat_id, text, baseline);
  if (!found || *found != guid) throw Error("Group send could not be verified");
  const std::optional<receipts::Receipt> receipt = reader.receipt(guid);
  if (!receipt) throw Error("Group receipt unavailable");
  return status_label(receipt->status);
}

// After a time-out the message may still have gone out: the label of its
// receipt once the database shows a definite one within 8 s, else none.
std::optional<std::string_view> settled_label(messages::Messages& reader, std::int64_t chat_id, const std::string& text,
                                              std::int64_t baseline) {
  const clocks::Monotonic start = clocks::monotonic();
  for (;;) {
    try {
      if (const std::optional<std::string> guid = reader.find_group_text_guid(chat_id, text, baseline)) {
        const std::optional<receipts::Receipt> receipt = reader.receipt(*guid);
        if (receipt && receipt->status != receipts::Status::unknown) return status_label(receipt->status);
      }
    } catch (const Error&) {
      return std::nullopt;  // the claim already reads unknown, which is all that can be said
    }
    if (clocks::monotonic() - start >= runtime::kVerifyFor) return std::nullopt;
    clocks::sleep(runtime::kVerifyEvery);
  }
}

bool dispatch_not_started(const Error& error) {
  const runtime::SendHelperExit* exit = error.find<runtime::SendHelperExit>();
  return exit != nullptr && exit->dispatch_outcome == diagnostics::DispatchOutcome::not_started;
}

bool timed_out(const Error& error) {
  const SendStage* stage = error.find<SendStage>();
  return stage != nullptr && (*stage == SendStage::helper_timeout || *stage == SendStage::apple_event_timeout);
}

}  // namespace

Json reply(const config::Config& settings, messages::Messages& reader, store::Store& state, const std::string& chat,
           int input) {
  settings.token();
  const std::string& location = settings.location();
  const GroupReply request = read_request(input);
  const std::optional<std::string> program = runtime::helper_path();
  if (!program) throw Error("Messages helper unavailable");
  if (!review::valid_request_id(request.request_id)) throw Error("Invalid group request ID");
  check_text(request.text);
  const std::int64_t chat_id = reader.group_id(chat);
  check_members(reader, chat_id, request.members);
  // Only rows above this one can be the message we are about to send.
  const std::int64_t baseline = reader.tip();

  const std::string key = fmt::format("group/{}/{}/{}", location, chat, request.request_id);
  if (std::optional<Json> stored = state.claim_outbox_with(key, Json{{"status", "unknown"}})) return *stored;

  std::optional<Json> answer;
  std::optional<Error> failure;
  try {
    answer = runtime::run_send_helper(
        *program, {"send", "--chat-guid", chat, "--text", request.text, "--no-sms-fallback", "--json"});
  } catch (Error& error) {
    failure = std::move(error);
  }
  std::string_view label;
  if (answer) {
    label = sent_label(reader, *answer, chat_id, request.text, baseline);
  } else if (dispatch_not_started(*failure)) {
    label = "not_sent";
  } else if (timed_out(*failure)) {
    const std::optional<std::string_view> settled = settled_label(reader, chat_id, request.text, baseline);
    if (!settled) return Json{{"status", "unknown"}};
    label = *settled;
  } else {
    throw std::move(*failure);
  }
  state.finish_outbox(key, Json{{"status", label}});
  return Json{{"status", label}};
}

}  // namespace groups
