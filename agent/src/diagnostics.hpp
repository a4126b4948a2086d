// Diagnostic codes with their active or recovered state per location, and the
// words that describe how a send through Messages went. Every enumeration is
// written and read as JSON by its snake_case name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"

namespace diagnostics {

enum class Code {
  messages_database_unavailable,
  heartbeat_unavailable,
  contact_services_unavailable,
  outbox_unavailable,
  receipt_report_unavailable,
  inbox_unavailable,
  send_unconfirmed,
  attachment_unavailable,
};

// The stage at which a send through Messages failed; also an error cause.
enum class SendStage {
  prepare,
  helper_configuration,
  messages_baseline,
  helper_launch,
  helper_timeout,
  apple_event_timeout,
  helper_exit,
  helper_response,
  helper_rejected,
  receipt_id_missing,
  receipt_lookup,
  receipt_unmatched,
  receipt_service_mismatch,
  imessage_route_required,
  receipt_unknown,
  receipt_failed,
};

// The Messages automation step the send helper names when it fails.
enum class MessagesStep {
  chat_lookup,
  account_lookup,
  account_service_check,
  account_participant_lookup,
  sms_service_lookup,
  imessage_service_lookup,
  service_participant_lookup,
  attachment_lookup,
  chat_dispatch,
  participant_dispatch,
  participant_dispatch_buddy_missing_on_recheck,
  participant_dispatch_service_missing_on_recheck,
};

// How far the send helper's dispatch of a message got.
enum class DispatchOutcome { not_started, may_have_completed, still_in_flight };

// `automatic` is the service named "auto" (a C++ keyword).
enum class TransportService { automatic, imessage, sms, mms, rcs, unknown };

namespace detail {

template <class E>
struct Names {};

template <>
struct Names<Code> {
  static constexpr std::string_view kind = "diagnostic code";
  static constexpr std::array<std::string_view, 8> names = {"messages_database_unavailable",
                                                            "heartbeat_unavailable",
                                                            "contact_services_unavailable",
                                                            "outbox_unavailable",
                                                            "receipt_report_unavailable",
                                                            "inbox_unavailable",
                                                            "send_unconfirmed",
                                                            "attachment_unavailable"};
};

template <>
struct Names<SendStage> {
  static constexpr std::string_view kind = "send stage";
  static constexpr std::array<std::string_view, 16> names = {"prepare",
                                                             "helper_configuration",
                                                             "messages_baseline",
                                                             "helper_launch",
                                                             "helper_timeout",
                                                             "apple_event_timeout",
                                                             "helper_exit",
                                                             "helper_response",
                                                             "helper_rejected",
                                                             "receipt_id_missing",
                                                             "receipt_lookup",
                                                             "receipt_unmatched",
                                                             "receipt_service_mismatch",
                                                             "imessage_route_required",
                                                             "receipt_unknown",
                                                             "receipt_failed"};
};

template <>
struct Names<MessagesStep> {
  static constexpr std::string_view kind = "Messages step";
  static constexpr std::array<std::string_view, 12> names = {"chat_lookup",
                                                             "account_lookup",
                                                             "account_service_check",
                                                             "account_participant_lookup",
                                                             "sms_service_lookup",
                                                             "imessage_service_lookup",
                                                             "service_participant_lookup",
                                                             "attachment_lookup",
                                                             "chat_dispatch",
                                                             "participant_dispatch",
                                                             "participant_dispatch_buddy_missing_on_recheck",
                                                             "participant_dispatch_service_missing_on_recheck"};
};

template <>
struct Names<DispatchOutcome> {
  static constexpr std::string_view kind = "dispatch outcome";
  static constexpr std::array<std::string_view, 3> names = {"not_started", "may_have_completed", "still_in_flight"};
};

template <>
struct Names<TransportService> {
  static constexpr std::string_view kind = "transport service";
  static constexpr std::array<std::string_view, 6> names = {"auto", "imessage", "sms", "mms", "rcs", "unknown"};
};

}  // namespace detail

template <class E>
concept Named = requires {
  detail::Names<E>::names;
};

// The value's snake_case name.
template <Named E>
std::string_view name(E value) {
  return detail::Names<E>::names.at(static_cast<std::size_t>(value));
}

// The value of exactly this name, or none.
template <Named E>
std::optional<E> from_exact_name(std::string_view text) {
  const auto& names = detail::Names<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// As a JSON reader: an unknown name is an error.
template <Named E>
E parse_name(std::string_view text) {
  if (auto value = from_exact_name<E>(text)) return *value;
  throw tidewick::Error("unknown " + std::string(detail::Names<E>::kind) + " \"" + std::string(text) + "\"");
}

template <Named E, class J>
E read_name(const J& json) {
  if (!json.is_string()) throw tidewick::Error(std::string(detail::Names<E>::kind) + " must be a string");
  return parse_name<E>(json.template get_ref<const std::string&>());
}

// JSON conversions per enumeration: concrete overloads, so they win over the
// library's generic ones that would write the number.
#define TIDEWICK_NAMED_JSON(E)              \
  template <class J>                        \
  void to_json(J& json, const E& value) {   \
    json = std::string(name(value));        \
  }                                         \
  template <class J>                        \
  void from_json(const J& json, E& value) { \
    value = read_name<E>(json);             \
  }
TIDEWICK_NAMED_JSON(Code)
TIDEWICK_NAMED_JSON(SendStage)
TIDEWICK_NAMED_JSON(MessagesStep)
TIDEWICK_NAMED_JSON(DispatchOutcome)
TIDEWICK_NAMED_JSON(TransportService)
#undef TIDEWICK_NAMED_JSON

// The service of exactly this name; `unknown` for any other text.
TransportService transport_service_from_name(std::string_view text) noexcept;

// The stage's name as shown in messages, e.g. "HelperTimeout".
std::string_view display_name(SendStage stage);

// The stage as an error of its own: "Messages send failed at HelperTimeout".
tidewick::Error send_error(SendStage stage);

// `error` with the stage as its outermost message and a cause found by type.
tidewick::Error at_stage(tidewick::Error error, SendStage stage);

// Runs `work`, giving any error it raises the send stage `stage`.
template <class F>
auto staged(SendStage stage, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (tidewick::Error& error) {
    throw at_stage(std::move(error), stage);
  }
}

// The routing facts of one send.
struct SendRouting {
  bool imessage_only = false;
  bool pinned_chat = false;
  bool email_recipient = false;
  std::optional<TransportService> requested_service;
  std::optional<TransportService> receipt_service;
  std::optional<std::uint16_t> messages_error;

  bool operator==(const SendRouting&) const = default;
};

// Booleans always, the optional members only when present.
void to_json(tidewick::Json& json, const SendRouting& routing);
void to_json(tidewick::OrderedJson& json, const SendRouting& routing);
// Keys in any order; the booleans are required, null stands for none, other keys are refused.
void from_json(const tidewick::Json& json, SendRouting& routing);
void from_json(const tidewick::OrderedJson& json, SendRouting& routing);

// The summary of one code for one location.
struct Event {
  Code code = Code::messages_database_unavailable;
  std::int64_t first_at = 0;
  std::int64_t last_at = 0;
  std::int64_t count = 0;
  bool active = false;
  std::optional<std::int64_t> recovered_at;  // only after a recovery that followed the last activation

  bool operator==(const Event&) const = default;
};

// All six keys; `recovered_at` null when none.
void to_json(tidewick::Json& json, const Event& event);
void to_json(tidewick::OrderedJson& json, const Event& event);

// The standard-error line of a state change (without the newline):
// {"tidewickDiagnostic":{"active":…,"at":…,"code":"…"}}
std::string diagnostic_line(Code code, bool active, std::int64_t at);

}  // namespace diagnostics
