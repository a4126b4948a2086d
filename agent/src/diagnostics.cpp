#include "diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log.hpp"
#include "store.hpp"

namespace diagnostics {

using tidewick::Error;
using tidewick::Json;
using tidewick::OrderedJson;

namespace {

constexpr std::array<std::string_view, 16> kDisplayNames = {
    "Prepare",          "HelperConfiguration", "MessagesBaseline",       "HelperLaunch",
    "HelperTimeout",    "AppleEventTimeout",   "HelperExit",             "HelperResponse",
    "HelperRejected",   "ReceiptIdMissing",    "ReceiptLookup",          "ReceiptUnmatched",
    "ReceiptServiceMismatch", "ImessageRouteRequired", "ReceiptUnknown", "ReceiptFailed"};

template <class J>
void write_routing(J& json, const SendRouting& routing) {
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
  if (found == json.end() || found->is_null()) return std::nullopt;
  return read_name<TransportService>(*found);
}

template <class J>
void read_routing(const J& json, SendRouting& routing) {
  if (!json.is_object()) throw Error("send routing must be an object");
  static constexpr std::string_view kKeys[] = {"imessageOnly",     "pinnedChat",     "emailRecipient",
                                               "requestedService", "receiptService", "messagesError"};
  for (const auto& item : json.items()) {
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
    if (!number || *number < 0 || *number > 0xFFFF) throw Error("`messagesError` must be an integer from 0 to 65535");
    read.messages_error = static_cast<std::uint16_t>(*number);
  }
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
  json["recovered_at"] = event.recovered_at ? J(*event.recovered_at) : J(nullptr);
}

}  // namespace

TransportService transport_service_from_name(std::string_view text) noexcept {
  return from_exact_name<TransportService>(text).value_or(TransportService::unknown);
}

std::string_view display_name(SendStage stage) { return kDisplayNames.at(static_cast<std::size_t>(stage)); }

Error send_error(SendStage stage) {
  return Error(fmt::format("Messages send failed at {}", display_name(stage)), stage);
}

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
  OrderedJson inner = OrderedJson::object();
  inner["active"] = active;
  inner["at"] = at;
  inner["code"] = code;
  OrderedJson line = OrderedJson::object();
  line["tidewickDiagnostic"] = std::move(inner);
  return tidewick::compact(line);
}

}  // namespace diagnostics

namespace store {

using diagnostics::Code;
using sqlite::Use;

bool Store::record_diagnostic(std::string_view location, Code code, bool active) {
  const std::string_view name = diagnostics::name(code);
  const std::int64_t at = now();
  if (active) {
    bool was_active;
    {
      Use select(db_.cached(
          "SELECT EXISTS(SELECT 1 FROM diagnostic_events WHERE location_id=?1 AND code=?2 AND active=1)"));
      select->bind(1, location).bind(2, name);
      if (!select->step()) throw tidewick::Error("Query returned no row");
      was_active = select->int64(0) != 0;
    }
    Use(db_.cached("INSERT INTO diagnostic_events VALUES(?1,?2,?3,?3,1,1) ON CONFLICT(location_id,code) "
                   "DO UPDATE SET last_at=excluded.last_at,count=count+1,active=1"))
        ->bind(1, location)
        .bind(2, name)
        .bind(3, at)
        .run();
    if (was_active) return false;
    tidewick::write_stderr_line(diagnostics::diagnostic_line(code, true, at));
    return true;
  }

  bool recovered;
  {
    sqlite::Transaction transaction(db_, "BEGIN DEFERRED");
    Use(db_.cached("UPDATE diagnostic_events SET active=0 WHERE location_id=? AND code=? AND active=1"))
        ->bind(1, location)
        .bind(2, name)
        .run();
    recovered = db_.changes() > 0;
    if (recovered) {
      Use(db_.cached("INSERT INTO diagnostic_recoveries VALUES(?,?,?) "
                     "ON CONFLICT(location_id,code) DO UPDATE SET recovered_at=excluded.recovered_at"))
          ->bind(1, location)
          .bind(2, name)
          .bind(3, at)
          .run();
    }
    transaction.commit();
  }
  if (recovered) tidewick::write_stderr_line(diagnostics::diagnostic_line(code, false, at));
  return false;
}

std::vector<diagnostics::Event> Store::diagnostic_events(std::string_view location) {
  Use select(db_.cached(
      "SELECT e.code, e.first_at, e.last_at, e.count, e.active,\n"
      "       CASE WHEN e.active=0 AND r.recovered_at>=e.last_at THEN r.recovered_at END\n"
      "  FROM diagnostic_events e LEFT JOIN diagnostic_recoveries r USING(location_id,code)\n"
      " WHERE e.location_id=? ORDER BY e.last_at DESC"));
  select->bind(1, location);
  struct Row {
    std::string code;
    diagnostics::Event event;
  };
  std::vector<Row> rows;
  while (select->step()) {
    // There is one row per code at most; more means the table is not ours.
    if (rows.size() == diagnostics::detail::Names<Code>::names.size()) {
      throw tidewick::Error("Invalid diagnostic event count");
    }
    diagnostics::Event event;
    event.first_at = select->int64(1);
    event.last_at = select->int64(2);
    event.count = select->int64(3);
    event.active = select->int64(4) != 0;
    event.recovered_at = select->optional_int64(5);
    rows.push_back({select->text(0), event});
  }
  std::vector<diagnostics::Event> events;
  for (Row& row : rows) {
    const diagnostics::Event& e = row.event;
    if (e.first_at < 1 || e.last_at < e.first_at || e.count < 1) throw tidewick::Error("Invalid diagnostic event");
    row.event.code = diagnostics::parse_name<Code>(row.code);
    events.push_back(row.event);
  }
  return events;
}

}  // namespace store
