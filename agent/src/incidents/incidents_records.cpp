// The report records and their two JSON forms.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent/src/incidents/incidents.hpp"
#include "common/crypto.hpp"

namespace incidents {

using tidewick::Error;
using tidewick::Json;
using tidewick::OrderedJson;

namespace {

template <class J, class T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

template <class J>
J frame_json(const Frame& frame) {
  J out = J::object();
  out["image"] = frame.image;
  out["uuid"] = or_null<J>(frame.uuid);
  out["offset"] = or_null<J>(frame.offset);
  out["symbol"] = or_null<J>(frame.symbol);
  return out;
}

template <class J>
J breadcrumb_json(const Breadcrumb& crumb) {
  J out = J::object();
  out["at"] = crumb.at;
  out["code"] = crumb.code;
  out["active"] = crumb.active;
  return out;
}

// Both forms from one writer: an ordered object keeps the field order, a
// sorted one puts the keys in ascending order.
template <class J>
J incident_json(const Incident& report) {
  J out = J::object();
  out["id"] = report.id;
  out["occurredAt"] = report.occurred_at;
  out["kind"] = report.kind;
  out["process"] = report.process;
  out["appVersion"] = or_null<J>(report.app_version);
  out["build"] = or_null<J>(report.build);
  out["osVersion"] = or_null<J>(report.os_version);
  out["errorClass"] = or_null<J>(report.error_class);
  out["httpStatus"] = or_null<J>(report.http_status);
  out["sqliteCode"] = or_null<J>(report.sqlite_code);
  out["osErrorCode"] = or_null<J>(report.os_error_code);
  out["operation"] = or_null<J>(report.operation);
  if (report.send_stage) out["sendStage"] = *report.send_stage;
  if (report.messages_step) out["messagesStep"] = *report.messages_step;
  if (report.dispatch_outcome) out["dispatchOutcome"] = *report.dispatch_outcome;
  if (report.outbox_id) out["outboxId"] = *report.outbox_id;
  if (report.send_routing) out["sendRouting"] = *report.send_routing;
  out["exitStatus"] = or_null<J>(report.exit_status);
  out["exception"] = or_null<J>(report.exception);
  out["frames"] = J::array();
  for (const Frame& frame : report.frames) out["frames"].push_back(frame_json<J>(frame));
  if (report.breadcrumbs) {
    out["breadcrumbs"] = J::array();
    for (const Breadcrumb& crumb : *report.breadcrumbs) out["breadcrumbs"].push_back(breadcrumb_json<J>(crumb));
  } else {
    out["breadcrumbs"] = nullptr;
  }
  return out;
}

// ---- reading ----

void refuse_unknown(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& item : object.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
      throw Error(fmt::format("unknown field `{}`", item.key()));
    }
  }
}

const Json& required(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw Error(fmt::format("missing field `{}`", key));
  return *found;
}

// Absent and null both read as none.
const Json* optional(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string string_of(const Json& value, const char* key) {
  if (!value.is_string()) throw Error(fmt::format("`{}` must be a string", key));
  return value.get<std::string>();
}

template <class T>
T integer_of(const Json& value, const char* key) {
  const auto number = tidewick::as_int64(value);
  if (!number || *number < std::numeric_limits<T>::min() || *number > std::numeric_limits<T>::max()) {
    throw Error(fmt::format("`{}` must be an integer from {} to {}", key, std::numeric_limits<T>::min(),
                            std::numeric_limits<T>::max()));
  }
  return static_cast<T>(*number);
}

std::optional<std::string> optional_string(const Json& object, const char* key) {
  const Json* value = optional(object, key);
  return value ? std::optional(string_of(*value, key)) : std::nullopt;
}

template <class T>
std::optional<T> optional_integer(const Json& object, const char* key) {
  const Json* value = optional(object, key);
  return value ? std::optional(integer_of<T>(*value, key)) : std::nullopt;
}

template <class E>
std::optional<E> optional_name(const Json& object, const char* key) {
  const Json* value = optional(object, key);
  return value ? std::optional(diagnostics::read_name<E>(*value)) : std::nullopt;
}

std::optional<std::uint64_t> optional_offset(const Json& object) {
  const Json* value = optional(object, "offset");
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  throw Error("`offset` must be an unsigned 64-bit integer");
}

Frame read_frame(const Json& value) {
  if (!value.is_object()) throw Error("a frame must be an object");
  Frame frame;
  frame.image = string_of(required(value, "image"), "image");
  frame.uuid = optional_string(value, "uuid");
  frame.offset = optional_offset(value);
  frame.symbol = optional_string(value, "symbol");
  return frame;
}

const Json& array_of(const Json& value, const char* key) {
  if (!value.is_array()) throw Error(fmt::format("`{}` must be an array", key));
  return value;
}

}  // namespace

std::string stored_form(const Incident& incident) { return tidewick::compact(incident_json<OrderedJson>(incident)); }

Json sent_form(const Incident& incident) { return incident_json<Json>(incident); }

Breadcrumb read_breadcrumb(const Json& value) {
  if (!value.is_object()) throw Error("a breadcrumb must be an object");
  refuse_unknown(value, {"at", "code", "active"});
  Breadcrumb crumb;
  crumb.at = integer_of<std::int64_t>(required(value, "at"), "at");
  crumb.code = diagnostics::read_name<diagnostics::Code>(required(value, "code"));
  const Json& active = required(value, "active");
  if (!active.is_boolean()) throw Error("`active` must be a boolean");
  crumb.active = active.get<bool>();
  return crumb;
}

Incident read_incident(std::string_view text) {
  const Json value = tidewick::parse_json(text);
  if (!value.is_object()) throw Error("an incident must be an object");
  refuse_unknown(value, {"id",          "occurredAt",  "kind",       "process",      "appVersion",
                         "build",       "osVersion",   "errorClass", "httpStatus",   "sqliteCode",
                         "osErrorCode", "operation",   "sendStage",  "messagesStep", "dispatchOutcome",
                         "outboxId",    "sendRouting", "exitStatus", "exception",    "frames",
                         "breadcrumbs"});
  Incident report;
  report.id = string_of(required(value, "id"), "id");
  report.occurred_at = integer_of<std::int64_t>(required(value, "occurredAt"), "occurredAt");
  report.kind = string_of(required(value, "kind"), "kind");
  report.process = string_of(required(value, "process"), "process");
  report.app_version = optional_string(value, "appVersion");
  report.build = optional_string(value, "build");
  report.os_version = optional_string(value, "osVersion");
  report.error_class = optional_string(value, "errorClass");
  report.http_status = optional_integer<std::uint16_t>(value, "httpStatus");
  report.sqlite_code = optional_integer<std::int32_t>(value, "sqliteCode");
  report.os_error_code = optional_integer<std::int32_t>(value, "osErrorCode");
  report.operation = optional_name<diagnostics::Code>(value, "operation");
  report.send_stage = optional_name<diagnostics::SendStage>(value, "sendStage");
  report.messages_step = optional_name<diagnostics::MessagesStep>(value, "messagesStep");
  report.dispatch_outcome = optional_name<diagnostics::DispatchOutcome>(value, "dispatchOutcome");
  report.outbox_id = optional_string(value, "outboxId");
  if (const Json* routing = optional(value, "sendRouting"))
    report.send_routing = routing->get<diagnostics::SendRouting>();
  report.exit_status = optional_integer<std::int32_t>(value, "exitStatus");
  report.exception = optional_string(value, "exception");
  for (const Json& frame : array_of(required(value, "frames"), "frames")) report.frames.push_back(read_frame(frame));
  if (const Json* crumbs = optional(value, "breadcrumbs")) {
    report.breadcrumbs.emplace();
    for (const Json& crumb : array_of(*crumbs, "breadcrumbs")) report.breadcrumbs->push_back(read_breadcrumb(crumb));
  }
  return report;
}

std::string signature(const Incident& report) {
  Json identity = Json::object();
  identity["class"] = or_null<Json>(report.error_class);
  identity["dispatchOutcome"] = or_null<Json>(report.dispatch_outcome);
  identity["frames"] = Json::array();
  for (const Frame& frame : report.frames) identity["frames"].push_back(frame_json<Json>(frame));
  identity["httpStatus"] = or_null<Json>(report.http_status);
  identity["kind"] = report.kind;
  identity["messagesStep"] = or_null<Json>(report.messages_step);
  identity["operation"] = or_null<Json>(report.operation);
  identity["osErrorCode"] = or_null<Json>(report.os_error_code);
  identity["outboxId"] = or_null<Json>(report.outbox_id);
  identity["process"] = report.process;
  identity["sendStage"] = or_null<Json>(report.send_stage);
  identity["sqliteCode"] = or_null<Json>(report.sqlite_code);
  identity["status"] = or_null<Json>(report.exit_status);
  identity["version"] = or_null<Json>(report.app_version);
  return crypto::sha256_hex(tidewick::compact(identity));
}

}  // namespace incidents
