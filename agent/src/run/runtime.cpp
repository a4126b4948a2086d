/*
 * Runs the agent's main loop. Start-up opens the Messages reader, records whether it opened, loads
 * the inbox cursor and purges the store. Each pass then runs heartbeat, contact annotation, the
 * outbox poll with its receipt watch, and the inbox sync, in that order, and records each outcome
 * under its own diagnostic code. Heartbeat and annotation are timed by monotonic timestamps and
 * the outbox by its PollSchedule, while the inbox runs on every pass. A `tidewick::Error` counts
 * as a stage's outcome; any other exception escapes and ends the run.
 */
#include "agent/src/run/runtime.hpp"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "agent/src/incidents/incidents.hpp"
#include "agent/src/messages/sender.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/run/inbox.hpp"
#include "agent/src/start_up_memory.hpp"
#include "common/config_files.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace runtime {

using diagnostics::Code;
using tidewick::Error;
using tidewick::Json;

namespace {

// Runs one stage; its Error is the outcome, anything else is not a stage failure.
template <class Work>
std::optional<Error> outcome_of(Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (Error& error) {
    // Only `tidewick::Error` is caught; anything else propagates past the stage and out of `run`.
    return std::move(error);
  }
  return std::nullopt;
}

const Error* failure_of(const std::optional<Error>& outcome) { return outcome ? &*outcome : nullptr; }

// Whole seconds on the monotonic clock since `last`.
bool due(clocks::Monotonic last, std::chrono::seconds every) {
  // duration_cast truncates, so 14.9 s elapsed counts as 14 s and a 15 s heartbeat is not yet due.
  return std::chrono::duration_cast<std::chrono::seconds>(clocks::monotonic() - last) >= every;
}

// ---- heartbeat pieces ----

bool messages_access() {
  try {
    // A fresh reader is opened here instead of the loop's own, so the probe reflects whether the
    // database can be opened now; `tip()` also makes it run a query.
    messages::Messages::open().tip();
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string computer_label() {
  const std::string name = platform::computer_name(kComputerNameLimit);
  // An invalid name throws instead of being repaired, so the heartbeat stage records
  // heartbeat_unavailable.
  if (!tidewick::valid_utf8(name)) throw Error("Computer name is not valid UTF-8");
  return std::string(unicode::trim(name));
}

// messages-setup.json's text; none when the app has not written it yet.
std::optional<std::string> setup_snapshot() {
  const std::filesystem::path path =
      tidewick::config_files::path(config::dir(), tidewick::config_files::kMessagesSetup);
  try {
    return tidewick::read_regular_file(path);
  } catch (const Error& error) {
    const auto* cause = error.find<tidewick::SystemError>();
    // Only a missing file means "not written yet"; a permission error or any other failure is
    // rethrown and fails the heartbeat.
    if (cause != nullptr && cause->number == ENOENT) return std::nullopt;
    throw;
  }
}

// 119,999 rather than 120,000, so a checkedAt exactly 120,000 ms from now is stale.
constexpr std::int64_t kSnapshotFresh = 119'999;  // ms either side of now
constexpr std::int64_t kIdentityPast = 119'999;
// The identity window is lopsided: up to 119,999 ms in the past but only 30,000 ms in the future.
constexpr std::int64_t kIdentityFuture = 30'000;

// The checked sending identity, or null when it lies outside its window.
Json sending_identity(const Json& value, std::int64_t now) {
  const sender::SendingIdentity identity =
      tidewick::with_context("Sender snapshot is malformed", [&] { return sender::SendingIdentity::from_json(value); });
  // The source and time are checked before the window, so a bad snapshot throws even when it is
  // stale.
  if (identity.source != "messages-settings" && identity.source != "account-file") {
    throw Error("Sender snapshot source is unknown");
  }
  if (identity.checked_at < 1) throw Error("Sender snapshot time is invalid");
  // With now = 1,000,000, a checked_at of 880,000 is 120,000 ms old, so the result is null, not an
  // error.
  if (identity.checked_at < now - kIdentityPast || identity.checked_at > now + kIdentityFuture) return nullptr;
  const std::string address(unicode::trim(identity.address));
  // The address is trimmed before validation, and the trimmed form is what gets sent.
  if (!sender::valid_address(address)) throw Error("Sender snapshot address is invalid");
  Json out = Json::object();
  out["address"] = address;
  out["checkedAt"] = identity.checked_at;
  out["source"] = identity.source;
  return out;
}

// ---- contact annotation pieces ----

// The contact's addresses in order: phone, email, then the strings of emails.
std::vector<std::string> addresses(const Json& contact) {
  std::vector<std::string> found;
  if (!contact.is_object()) return found;
  // Duplicate addresses are kept; the set in `services_of` absorbs the repeated services.
  for (const char* key : {"phone", "email"}) {
    if (const auto it = contact.find(key); it != contact.end() && it->is_string()) found.push_back(*it);
  }
  if (const auto it = contact.find("emails"); it != contact.end() && it->is_array()) {
    for (const Json& email : *it) {
      if (email.is_string()) found.push_back(email);
    }
  }
  return found;
}

// The known services of the contact's addresses; a std::set keeps byte order.
std::set<std::string> services_of(messages::Messages& reader, const Json& contact) {
  std::set<std::string> services;
  for (const std::string& address : addresses(contact)) {
    const std::optional<std::string> handle = messages::handle(address);
    // Addresses that `messages::handle` cannot turn into a handle are skipped silently.
    if (!handle) continue;
    // Both sides are lowercased, so ids match regardless of ASCII case (SQLite's built-in lower
    // folds only ASCII).
    sqlite::Use query(reader.statement("SELECT DISTINCT service FROM handle WHERE lower(id)=lower(?1)"));
    query->bind(1, *handle);
    while (query->step()) {
      const std::string_view service = messages::service(query->read_text(0));
      // Unknown services are dropped, so a contact whose rows all map to "unknown" gets no match.
      if (service != "unknown") services.emplace(service);
    }
  }
  return services;
}

}  // namespace

// ---- stage recorder ----

void record_operation(store::Store& state, const config::Config& settings, Code code, const Error* failure) {
  const std::string& location = settings.location();
  // A stage cut short by a stop is the app's doing, not a fault to report.
  if (state.record_diagnostic(location, code, failure != nullptr) && !platform::stop_requested()) {
    incidents::capture_failure(settings, "worker_error", failure, code, std::nullopt, std::nullopt);
  }
}

std::optional<std::int32_t> parent_process() {
  const char* value = std::getenv("TIDEWICK_AGENT_PARENT_PID");
  // When the variable is unset or not UTF-8, there is no parent watch; a value of "1" throws.
  if (value == nullptr || !tidewick::valid_utf8(value)) return std::nullopt;
  const std::int32_t parent = tidewick::parse_int32(value);
  if (parent < 2) throw Error("Invalid parent process");
  return parent;
}

// ---- the loop ----

Loop::Loop(api::Api client, store::Store state, messages::Messages reader, std::optional<std::int32_t> parent,
           std::int64_t cursor)
    : client_(std::move(client)),
      state_(std::move(state)),
      reader_(std::move(reader)),
      parent_(parent),
      cursor_(cursor),
      // Both due in the first pass.
      last_heartbeat_(clocks::monotonic() - kHeartbeatEvery),
      last_annotation_(clocks::monotonic() - kAnnotationEvery) {}

Loop Loop::start(api::Api client, store::Store state) {
  const std::optional<std::int32_t> parent = parent_process();

  std::optional<messages::Messages> reader;
  // The open failure is captured instead of thrown, so it can be recorded first; a successful open
  // clears the code.
  const std::optional<Error> unavailable = outcome_of([&] { reader.emplace(messages::Messages::open()); });
  const std::string& location = client.settings().location();
  state.record_diagnostic(location, Code::messages_database_unavailable, unavailable.has_value());
  if (unavailable) throw *unavailable;

  // On a location's first run the cursor starts at the newest row: older messages are never synced.
  const std::int64_t cursor = state.cursor(location, reader->tip());
  Loop loop(std::move(client), std::move(state), std::move(*reader), parent, cursor);
  // The purge runs after the loop owns the store and uses the location from the moved client's
  // settings.
  loop.state_.purge(loop.client_.settings().location());
  return loop;
}

bool Loop::parent_gone() const {
  if (!parent_) return false;
  return !platform::parent_alive(*parent_);
}

void Loop::heartbeat_stage() {
  if (!due(last_heartbeat_, kHeartbeatEvery)) return;
  const std::optional<Error> outcome = outcome_of([&] { heartbeat_tick(client_); });
  // The outcome is recorded before it is logged; if recording throws, the log line is skipped and
  // the error leaves `pass`.
  record_operation(state_, client_.settings(), Code::heartbeat_unavailable, failure_of(outcome));
  if (outcome) tidewick::write_stderr_line("heartbeat_unavailable");
  // The timestamp is taken after the attempt, so the next interval counts from the end of this
  // tick, whether it succeeded or failed.
  last_heartbeat_ = clocks::monotonic();
}

void Loop::annotation_stage() {
  if (!due(last_annotation_, kAnnotationEvery)) return;
  const std::optional<Error> outcome = outcome_of([&] { annotate(client_, reader_); });
  record_operation(state_, client_.settings(), Code::contact_services_unavailable, failure_of(outcome));
  if (outcome) tidewick::write_stderr_line("contact_services_unavailable");
  last_annotation_ = clocks::monotonic();
}

void Loop::outgoing_stages() {
  // Polls when there has been no poll yet or the scheduled time has come; `drain_jobs` moves
  // `outbox_.next`.
  const bool poll = !outbox_.next || clocks::monotonic() >= *outbox_.next;
  std::optional<Error> polled;
  if (poll) polled = outcome_of([&] { drain_jobs(client_, state_, reader_, client_.settings(), outbox_); });
  // A stop during the poll skips the watch: what the poll stored is reported by the next run.
  const bool watch = !platform::stop_requested();
  std::optional<Error> watched;
  // The receipt watch runs on every pass, even when the poll was skipped or failed.
  if (watch) watched = outcome_of([&] { report_receipts(client_, state_, reader_, client_.settings()); });
  // Both outcomes are recorded only after both have run, so a failure to record cannot stop the
  // watch from running.
  if (poll) record_operation(state_, client_.settings(), Code::outbox_unavailable, failure_of(polled));
  if (watch) record_operation(state_, client_.settings(), Code::receipt_report_unavailable, failure_of(watched));
}

void Loop::inbox_stage() {
  const std::optional<Error> outcome =
      outcome_of([&] { inbox::scan_once(client_, state_, reader_, client_.settings(), cursor_); });
  record_operation(state_, client_.settings(), Code::inbox_unavailable, failure_of(outcome));
  // Unlike the other stages, an inbox failure is rethrown after it is recorded, which ends the
  // loop.
  if (outcome) throw *outcome;
}

bool Loop::pass() {
  if (parent_gone()) return false;
  // A stop ends the pass after the stage it came in: that stage's waits on
  // the network ended at once and it was recorded as it went.
  for (void (Loop::*stage)() :
       {&Loop::heartbeat_stage, &Loop::annotation_stage, &Loop::outgoing_stages, &Loop::inbox_stage}) {
    (this->*stage)();
    // Checked after every stage, so a stop never starts the next stage.
    if (platform::stop_requested()) return false;
  }
  return true;
}

void run(api::Api client, store::Store state) {
  Loop loop = Loop::start(std::move(client), std::move(state));
  bool started = false;
  while (loop.pass()) {
    // Start-up memory is released once, after the first complete pass.
    if (!started) platform::release_start_up_memory();
    started = true;
    // A pause ended by a stop returns true, and `run` then returns normally.
    if (platform::pause(kPause)) return;
  }
}

// ---- heartbeat ----

Json heartbeat_body(bool chat_db, const std::string& label, const std::optional<std::string>& snapshot_text,
                    std::int64_t now) {
  Json snapshot = Json::object();
  if (snapshot_text) {
    snapshot = tidewick::with_context("Messages setup probe is malformed",
                                      [&] { return tidewick::parse_json(*snapshot_text); });
  }
  // Freshness: an exact 64-bit checkedAt within 119,999 ms of now, either way.
  std::optional<std::int64_t> checked_at;
  if (snapshot.is_object() && snapshot.contains("checkedAt")) checked_at = tidewick::as_int64(snapshot["checkedAt"]);
  // With now = 1,000,000, a checked_at of 880,001 is fresh and 880,000 is stale; a missing
  // checkedAt is never fresh.
  const bool fresh = checked_at && *checked_at >= now - kSnapshotFresh && *checked_at <= now + kSnapshotFresh;
  Json setup = Json::object();
  if (fresh) {
    // Only a fresh snapshot must carry "setup"; a stale one leaves `setup` empty, so every field
    // below is null.
    if (!snapshot.contains("setup")) throw Error("Messages setup snapshot incomplete");
    setup = snapshot["setup"];
  }

  Json identity = nullptr;
  // The identity is read whether or not the snapshot is fresh, because it has its own window.
  if (snapshot.is_object()) {
    if (const auto it = snapshot.find("sendingIdentity"); it != snapshot.end() && !it->is_null()) {
      identity = sending_identity(*it, now);
    }
  }

  const auto field = [&](const char* key) {
    if (!setup.is_object()) return Json(nullptr);
    const auto it = setup.find(key);
    return it == setup.end() ? Json(nullptr) : *it;
  };
  Json enablement = Json::object();
  enablement["chat_db"] = chat_db;
  enablement["imessage_signed_in"] = field("signedIn");
  // Filled from the same probe as chat_db.
  enablement["messages_access"] = chat_db;
  enablement["messages_in_icloud"] = field("iCloudOn");
  enablement["outbound_parts"] = 1;
  enablement["reached_at"] = field("reachedAt");
  enablement["send_ok"] = nullptr;
  enablement["sms_on_mac"] = field("smsOnMac");
  Json body = Json::object();
  body["enablement"] = std::move(enablement);
  body["label"] = label;
  body["sendingIdentity"] = std::move(identity);
  return body;
}

void heartbeat_tick(api::Api& client) {
  const bool chat_db = messages_access();
  const std::string label = computer_label();
  const std::optional<std::string> snapshot = setup_snapshot();
  // `store::now()` supplies the wall clock that both freshness windows are measured against.
  client.json("POST", "/v1/devices/heartbeat", heartbeat_body(chat_db, label, snapshot, store::now()));
}

// ---- contact annotation ----

Json annotate(api::Api& client, messages::Messages& reader) {
  const Json candidates = client.json("GET", "/v1/devices/candidates");
  const Json::array_t& contacts = api::array(candidates, "contacts");
  Json matches = Json::array();
  for (const Json& contact : contacts) {
    const std::set<std::string> services = services_of(reader, contact);
    // Contacts with no known service are left out of the matches but still counted in "checked".
    if (services.empty()) continue;
    Json match = Json::object();
    match["contactId"] = api::required(contact, "id");
    // The set is serialised as an array in byte order.
    match["services"] = services;
    matches.push_back(std::move(match));
  }
  // POSTs only when at least one contact matched; the result is returned either way.
  if (!matches.empty()) {
    Json body = Json::object();
    body["matches"] = matches;
    client.json("POST", "/v1/devices/handles", body);
  }
  Json result = Json::object();
  result["checked"] = contacts.size();
  result["matched"] = matches.size();
  result["matches"] = std::move(matches);
  return result;
}

}  // namespace runtime
