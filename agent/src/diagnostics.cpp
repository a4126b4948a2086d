/*
 * Converts send routing and event summaries to and from JSON, turns send stages into error
 * messages, and formats the diagnostic line for standard error. Each conversion is one template
 * instantiated for both the plain and the ordered JSON types, so the two write the same keys.
 * Reading routing refuses unknown keys first. It then builds a local copy that replaces the
 * caller's value only once every field has parsed.
 */
#include "agent/src/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace diagnostics {

using tidewick::Error;
using tidewick::Json;
using tidewick::OrderedJson;

namespace {

constexpr std::array<std::string_view, 16> kDisplayNames = {
    "Prepare",           "HelperConfiguration", "MessagesBaseline",       "HelperLaunch",          "HelperTimeout",
    "AppleEventTimeout", "HelperExit",          "HelperResponse",         "HelperRejected",        "ReceiptIdMissing",
    "ReceiptLookup",     "ReceiptUnmatched",    "ReceiptServiceMismatch", "ImessageRouteRequired", "ReceiptUnknown",
    "ReceiptFailed"};

template <class J>
void write_routing(J& json, const SendRouting& routing) {
  // Starts from an empty object so a reused value keeps no stale keys. An absent optional writes
  // no key at all rather than null.
  json = J::object();
  json["imessageOnly"] = routing.imessage_only;
  json["pinnedChat"] = routing.pinned_chat;
  json["emailRecipient"] = routing.email_recipient;
  if (routing.requested_service) json["requestedService"] = *routing.requested_service;
  if (routing.receipt_service) json["receiptService"] = *routing.receipt_service;
  if (routing.messages_error) json["messagesError"] = *routing.messages_error;
}

template <class J>
bool required_bool(const J& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end()) throw Error(fmt::format("missing field `{}`", key));
  if (!found->is_boolean()) throw Error(fmt::format("`{}` must be a boolean", key));
  return found->template get<bool>();
}

template <class J>
std::optional<TransportService> optional_service(const J& json, const char* key) {
  const auto found = json.find(key);
  // An explicit null counts as a missing key. Any other non-string value is rejected by read_name.
  if (found == json.end() || found->is_null()) return std::nullopt;
  return read_name<TransportService>(*found);
}

template <class J>
void read_routing(const J& json, SendRouting& routing) {
  if (!json.is_object()) throw Error("send routing must be an object");
  static constexpr std::string_view kKeys[] = {"imessageOnly",     "pinnedChat",     "emailRecipient",
                                               "requestedService", "receiptService", "messagesError"};
  for (const auto& item : json.items()) {
    // Keys are checked before any field is read, so a misspelt key is reported as unknown rather
    // than as a missing required field.
    if (std::find(std::begin(kKeys), std::end(kKeys), item.key()) == std::end(kKeys)) {
      throw Error(fmt::format("unknown field `{}`", item.key()));
    }
  }
  SendRouting read;
  read.imessage_only = required_bool(json, "imessageOnly");
  read.pinned_chat = required_bool(json, "pinnedChat");
  read.email_recipient = required_bool(json, "emailRecipient");
  read.requested_service = optional_service(json, "requestedService");
  read.receipt_service = optional_service(json, "receiptService");
  if (const auto found = json.find("messagesError"); found != json.end() && !found->is_null()) {
    const auto number = tidewick::as_int64(*found);
    // The field is 16 bits wide. as_int64 yields none for a non-integer, and values such as -1 or
    // 70000 are refused instead of being truncated by the cast.
    if (!number || *number < 0 || *number > 0xFFFF) throw Error("`messagesError` must be an integer from 0 to 65535");
    read.messages_error = static_cast<std::uint16_t>(*number);
  }
  // Assigned last, so a throw partway through leaves the caller's routing unchanged.
  routing = read;
}

template <class J>
void write_event(J& json, const Event& event) {
  json = J::object();
  json["code"] = event.code;
  json["first_at"] = event.first_at;
  json["last_at"] = event.last_at;
  json["count"] = event.count;
  json["active"] = event.active;
  // Unlike routing's optional keys, recovered_at is always written, as null when absent.
  json["recovered_at"] = event.recovered_at ? J(*event.recovered_at) : J(nullptr);
}

}  // namespace

TransportService transport_service_from_name(std::string_view text) noexcept {
  // Unrecognised text maps to unknown instead of throwing as parse_name does.
  return from_exact_name<TransportService>(text).value_or(TransportService::unknown);
}

std::string_view display_name(SendStage stage) { return kDisplayNames.at(static_cast<std::size_t>(stage)); }

Error send_error(SendStage stage) {
  return Error(fmt::format("Messages send failed at {}", display_name(stage)), stage);
}

// Keeps the error's earlier messages and adds the stage as both outer context and cause. staged in
// the header applies this to any Error its work throws.
Error at_stage(Error error, SendStage stage) {
  error.context(fmt::format("Messages send failed at {}", display_name(stage))).cause(stage);
  return error;
}

void to_json(Json& json, const SendRouting& routing) { write_routing(json, routing); }
void to_json(OrderedJson& json, const SendRouting& routing) { write_routing(json, routing); }
void from_json(const Json& json, SendRouting& routing) { read_routing(json, routing); }
void from_json(const OrderedJson& json, SendRouting& routing) { read_routing(json, routing); }

void to_json(Json& json, const Event& event) { write_event(json, event); }
void to_json(OrderedJson& json, const Event& event) { write_event(json, event); }

std::string diagnostic_line(Code code, bool active, std::int64_t at) {
  // Inner keys are inserted in alphabetical order into an ordered object, so the compact text has
  // the fixed layout. It begins with the prefix that breadcrumbs look for.
  OrderedJson inner = OrderedJson::object();
  inner["active"] = active;
  inner["at"] = at;
  inner["code"] = code;
  OrderedJson line = OrderedJson::object();
  line["tidewickDiagnostic"] = std::move(inner);
  return tidewick::compact(line);
}

}  // namespace diagnostics
