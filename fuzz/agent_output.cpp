// The app's reading of the agent's JSON output: the snake_case-to-camelCase key
// conversion, then every record the app decodes from a reply. A reply either
// decodes or fails with the decoder's own message; nothing else may escape.
#include <QByteArray>

#include <string>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/review/conversation_reply_preferences.hpp"
#include "app/model/review/conversation_tapbacks.hpp"
#include "app/model/review/group_conversation_view.hpp"
#include "app/model/review/group_review_sheet.hpp"
#include "app/model/review/review_records.hpp"
#include "app/model/transcription/transcription_settings.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tidewick::Json;

// Converted keys have no inner underscore left, so a second pass changes
// nothing and finds no new duplicates.
void key_conversion(std::string_view input) {
  Json converted;
  try {
    converted = camelCaseKeys(tidewick::parse_json(input));
  } catch (const tidewick::Error&) {
    return;
  }
  try {
    fuzz::check(camelCaseKeys(converted) == converted, "key conversion is idempotent");
  } catch (const tidewick::Error& error) {
    std::fprintf(stderr, "refused: %s\n", error.what());
    fuzz::check(false, "converted keys convert again");
  }
  const std::string written = tidewick::compact(converted);
  fuzz::check(tidewick::parse_json(written) == converted, "converted keys are written and read back");
}

template <class T>
ReviewOutcome<T> decoded(const QByteArray& reply) {
  ReviewOutcome<T> outcome = ReviewCommandRunner::decodeReply<T>(reply);
  if (!outcome.ok()) {
    fuzz::check(!outcome.failure().command && !outcome.failure().decodeError.isEmpty(),
                "a refused reply fails with the decoder's message");
  }
  return outcome;
}

// What the route picker asks of a decoded reply.
void reply_preferences(const QByteArray& reply) {
  const auto outcome = decoded<ConversationReplyPreferences>(reply);
  if (!outcome.ok()) return;
  const ConversationReplyPreferences& read = outcome.value();
  for (const auto& chat : read.selectableChats()) {
    fuzz::check(!read.iMessageOnly || chat.isIMessage(), "only iMessage chats are selectable while iMessage only");
  }
  (void)read.canEnableIMessageOnly();
  (void)read.nextServiceChoice();
}

// The group reply's answer and the transcription status are read with the
// agent's keys as they are.
void plain_records(const QByteArray& reply) {
  try {
    (void)GroupConversationView::Result::fromJson(
        tidewick::parse_json(std::string_view(reply.constData(), static_cast<std::size_t>(reply.size()))));
  } catch (const tidewick::Error&) {
  }
  (void)TranscriptionSettings::decodeStatus(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const unsigned choice = fuzz::pick(input, 12);
  const QByteArray reply(input.data(), static_cast<qsizetype>(input.size()));
  switch (choice) {
    case 0:
      key_conversion(input);
      break;
    case 1:
      (void)decoded<ReviewListResponse>(reply);
      break;
    case 2:
      (void)decoded<ReviewLookupResponse>(reply);
      break;
    case 3:
      (void)decoded<ReviewCreateResponse>(reply);
      break;
    case 4:
      (void)decoded<ReviewConnectResponse>(reply);
      break;
    case 5:
      if (const auto counts = decoded<ReviewCommandRunner::Counts>(reply); counts.ok()) {
        (void)ReviewCommandRunner::plausible(counts.value());
      }
      break;
    case 6:
      reply_preferences(reply);
      break;
    case 7:
      (void)decoded<ConversationTapbacks::Confirmation>(reply);
      break;
    case 8:
      (void)decoded<ConversationTapbacks::Chat>(reply);
      break;
    case 9:
      (void)decoded<GroupReviewSheet::Membership>(reply);
      break;
    case 10:
      (void)decoded<GroupConversationView::History>(reply);
      break;
    default:
      plain_records(reply);
      break;
  }
  return 0;
}
