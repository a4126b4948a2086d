// The CRM's outbox: each job claimed before anything is sent, sent at most
// once, its result stored and queued for the receipt watch.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agent/src/media/media.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/run/batch.hpp"
#include "agent/src/run/runtime.hpp"
#include "common/temporary.hpp"
#include "common/unicode.hpp"

namespace runtime {

namespace fs = std::filesystem;
using receipts::Receipt;
using receipts::Status;
using tidewick::Error;
using tidewick::Json;

namespace {

// Poll delays in seconds; reschedule never lets a non-zero delay fall below the shortest one.
constexpr std::chrono::seconds kShortestPoll{3};
constexpr std::chrono::seconds kEmptyOutboxPoll{6};
constexpr std::chrono::seconds kUnreachablePoll{30};
constexpr std::size_t kMostParts = 6;
constexpr std::size_t kMostAttachments = 5;

// Stored at claim time, before anything is sent, so a job that ends after its claim keeps an
// unknown, unconfirmed result rather than a success.
Receipt pessimistic_single() {
  return Receipt{Status::unknown, std::nullopt, "unknown", "delivery_unconfirmed", std::nullopt};
}

// Every part starts as not_sent with not_attempted, indexed and labelled by its kind, before any
// part is tried.
batch::BatchReceipt pessimistic_batch(const std::vector<batch::Part>& parts) {
  batch::BatchReceipt result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    result.parts.push_back({i, parts[i].kind == batch::Part::Kind::text ? "text" : "attachment",
                            Receipt{Status::not_sent, std::nullopt, "unknown", "not_attempted", std::nullopt}});
  }
  return result;
}

// The delay doubles, is raised to at least 3 s and is capped; a cap of zero makes it zero, so the
// next poll is due at once, and from zero with a 30 s cap the delays run 3, 6, 12, 24, 30 s.
void reschedule(PollSchedule& schedule, std::chrono::milliseconds cap) {
  schedule.delay =
      std::min<std::chrono::milliseconds>(cap, std::max<std::chrono::milliseconds>(2 * schedule.delay, kShortestPoll));
  schedule.next = clocks::monotonic() + schedule.delay;
}

// GET the outbox and move the schedule by what came back.
Json::array_t fetch_jobs(api::Api& client, PollSchedule& schedule) {
  // A transient connection error slows polling toward 30 s, any other error sets the delay to
  // zero, and either way the error is rethrown.
  Json reply;
  try {
    reply = client.json("GET", "/v1/devices/outbox");
  } catch (const Error& error) {
    reschedule(schedule, api::transient_connection_error(error) ? std::chrono::milliseconds(kUnreachablePoll)
                                                                : std::chrono::milliseconds(0));
    throw;
  }
  if (!reply.is_object() || !reply.contains("jobs") || !reply["jobs"].is_array()) {
    reschedule(schedule, std::chrono::milliseconds(0));
    api::array(reply, "jobs");  // throws the missing-list error
  }
  Json::array_t jobs = reply["jobs"].get<Json::array_t>();
  // Jobs in the reply make the next poll due at once; an empty list backs off toward 6 s.
  reschedule(schedule, jobs.empty() ? std::chrono::milliseconds(kEmptyOutboxPoll) : std::chrono::milliseconds(0));
  return jobs;
}

// The to field is required and must normalize through messages::handle; the normalized handle, not
// the raw field, is the send target.
std::string recipient(const Json& job) {
  const std::string to = api::required(job, "to");
  std::optional<std::string> handle = messages::handle(to);
  if (!handle) throw Error("Invalid recipient");
  return std::move(*handle);
}

// One whole job, with everything it needs from the loop.
struct Outbox {
  // References only: the store, reader and config must outlive every job handled through this
  // struct.
  store::Store& state;
  messages::Messages& reader;
  const config::Config& settings;
};

// The single job's text, file and recipient, or why it cannot be sent.
struct Prepared {
  std::string to;
  std::string body;
  std::optional<tidewick::TemporaryFile> file;
};

// A value from claim_outbox_with means the job was claimed before: its stored result is queued for
// reporting again and nothing is sent, which keeps each job to at most one send.
void single_job(Outbox& outbox, const std::string& id, const Json& job) {
  platform::fault_point("before_claim");
  if (std::optional<Json> stored = outbox.state.claim_outbox_with(id, pessimistic_single().to_json())) {
    outbox.state.queue_receipt_report(id, outbox.settings.location(), *stored);
    return;
  }
  platform::fault_point("after_claim");
  // Without a location nothing can be recorded or reported: the claim keeps its pessimistic result.
  const std::string& location = outbox.settings.location();

  std::optional<store::ReplyPreferences> preferences;
  SendTrace trace;
  // Every Error is caught into the result, so reporting, finishing and queuing below always run
  // once the claim is made.
  SendResult result = [&]() -> SendResult {
    try {
      Prepared prepared;
      prepared.to = recipient(job);
      const auto body = job.find("body");
      if (body == job.end() || !body->is_string()) throw Error("Message body missing");
      prepared.body = body->get<std::string>();
      if (const auto url = job.find("media_url"); url != job.end() && url->is_string()) {
        prepared.file = media::download_attachment(url->get<std::string>());
        prepared.file->close();
      }
      // If recording throws, preferences stay unset, nothing is sent, and the job finishes with
      // the pessimistic receipt.
      outbox.state.remember_send(location, prepared.to, prepared.body);
      preferences = outbox.state.reply_preferences(location, prepared.to);
      std::optional<fs::path> file;
      if (prepared.file) file = prepared.file->path();
      return send(outbox.reader, prepared.to, prepared.body, file, *preferences, trace, false);
    } catch (Error& error) {
      return std::move(error);
    }
  }();

  // Reported with the raw result first; an error becomes a not_sent receipt only for an
  // iMessage-only recipient whose helper never started dispatch, and any other error finishes as
  // the pessimistic receipt.
  report_send_result(outbox.settings, outbox.state, location, id, result, trace.helper_error, trace.routing);
  if (Error* error = std::get_if<Error>(&result)) {
    if (preferences && preferences->imessage_only) result = dispatch_receipt_for_service(std::move(*error), true);
  }
  const Receipt receipt = std::holds_alternative<Receipt>(result) ? std::get<Receipt>(result) : pessimistic_single();
  // The finished receipt replaces the one stored at claim time, then is queued for the receipt
  // watch.
  outbox.state.finish_outbox(id, receipt.to_json());
  outbox.state.queue_receipt_report(id, location, receipt.to_json());
}

// Sends the parts of one claimed batch through Messages.
class MessagesTransport final : public batch::Transport {
 public:
  // Borrows the files vector owned by batch_job; slot i belongs to part i, and text parts leave
  // their slot empty.
  MessagesTransport(Outbox& outbox, std::string id, std::string location, std::string to,
                    store::ReplyPreferences preferences, std::vector<std::optional<tidewick::TemporaryFile>>& files)
      : outbox_(outbox),
        id_(std::move(id)),
        location_(std::move(location)),
        to_(std::move(to)),
        preferences_(std::move(preferences)),
        files_(files) {}

  // Each part is reported on its own; unlike a single job, an unstarted dispatch becomes not_sent
  // whatever the iMessage-only flag, and any error left becomes the pessimistic receipt.
  Receipt send(std::size_t index, const batch::Part& part) override {
    SendTrace trace;
    SendResult result = attempt(index, part, trace);
    report_send_result(outbox_.settings, outbox_.state, location_, id_, result, trace.helper_error, trace.routing);
    if (Error* error = std::get_if<Error>(&result)) {
      result = dispatch_receipt_for_service(std::move(*error), preferences_.imessage_only);
    }
    if (const Receipt* receipt = std::get_if<Receipt>(&result)) return *receipt;
    return pessimistic_single();
  }

 private:
  // Text parts send their body with no file; attachment parts send an empty body with the
  // downloaded path; strict is true, so the helper gets no SMS fallback and no text beside a file.
  SendResult attempt(std::size_t index, const batch::Part& part, SendTrace& trace) {
    try {
      const bool text = part.kind == batch::Part::Kind::text;
      const std::string& body = text ? part.body : std::string();
      std::optional<fs::path> file;
      if (!text && files_[index]) file = files_[index]->path();
      prepare(body, text, file);
      return runtime::send(outbox_.reader, to_, body, file, preferences_, trace, true);
    } catch (Error& error) {
      return std::move(error);
    }
  }

  // Runs before each part: recording, then the downloaded-file check, then a comparison with the
  // preferences read before the claim; the first two are tagged as the prepare stage.
  void prepare(const std::string& body, bool text, const std::optional<fs::path>& file) {
    try {
      outbox_.state.remember_send(location_, to_, body);
    } catch (Error& error) {
      throw diagnostics::at_stage(std::move(error), diagnostics::SendStage::prepare);
    }
    if (!text && !file) {
      throw diagnostics::at_stage(Error("Attachment was not downloaded"), diagnostics::SendStage::prepare);
    }
    // The route was checked before the claim; a change since then must not send to another chat.
    if (outbox_.state.reply_preferences(location_, to_) != preferences_) {
      throw Error("Reply preferences changed during send");
    }
  }

  Outbox& outbox_;
  std::string id_;
  std::string location_;
  std::string to_;
  store::ReplyPreferences preferences_;
  std::vector<std::optional<tidewick::TemporaryFile>>& files_;
};

// A missing or non-array parts field throws, and each entry is parsed by Part::from_json, whose
// errors pass straight through.
std::vector<batch::Part> batch_parts(const Json& job) {
  const auto parts = job.find("parts");
  if (parts == job.end()) throw Error("Outgoing parts missing");
  if (!parts->is_array()) throw Error(fmt::format("invalid type: {}, expected a sequence", parts->type_name()));
  std::vector<batch::Part> result;
  for (const Json& part : *parts) result.push_back(batch::Part::from_json(part));
  return result;
}

// One to six parts, at most five attachments, and text only as the first part, non-blank and
// followed by attachments alone; [text, file, file] and [text] pass, while [file, text] and six
// files fail.
void check_shape(const std::vector<batch::Part>& parts) {
  if (parts.empty() || parts.size() > kMostParts) throw Error("Invalid outgoing parts");
  const auto attachments = std::count_if(parts.begin(), parts.end(),
                                         [](const batch::Part& p) { return p.kind == batch::Part::Kind::attachment; });
  if (static_cast<std::size_t>(attachments) > kMostAttachments) throw Error("Too many attachments");
  if (parts.front().kind == batch::Part::Kind::text) {
    const bool blank = unicode::is_blank(parts.front().body);
    const bool rest_attachments = std::all_of(
        parts.begin() + 1, parts.end(), [](const batch::Part& p) { return p.kind == batch::Part::Kind::attachment; });
    if (blank || !rest_attachments) throw Error("Invalid text part");
  } else if (std::any_of(parts.begin() + 1, parts.end(),
                         [](const batch::Part& p) { return p.kind == batch::Part::Kind::text; })) {
    throw Error("Invalid text part");
  }
}

// Downloads the attachment parts; false (with every part marked) when one is unavailable.
bool download_all(Outbox& outbox, const std::string& location, batch::Job& job,
                  std::vector<std::optional<tidewick::TemporaryFile>>& files) {
  // Stops at the first part not downloaded or whose diagnostic could not be recorded; a downloaded
  // file whose recording fails counts as unavailable too, and every part receipt, text included,
  // gets the error.
  for (std::size_t i = 0; i < job.parts.size(); ++i) {
    if (job.parts[i].kind != batch::Part::Kind::attachment) continue;
    std::optional<tidewick::TemporaryFile> file;
    try {
      file = media::download_attachment(job.parts[i].url);
      file->close();
    } catch (const Error&) {
    }
    bool recorded = true;
    try {
      outbox.state.record_diagnostic(location, diagnostics::Code::attachment_unavailable, !file);
    } catch (const Error&) {
      recorded = false;
    }
    if (file && recorded) {
      files[i] = std::move(file);
      continue;
    }
    for (batch::PartReceipt& part : job.result.parts) part.receipt.error = "attachment_unavailable";
    return false;
  }
  return true;
}

// Marks what a failed check says about the job itself: it is passed over and the pass goes on.
struct MalformedJob {};

// Rethrows any Error from the check with MalformedJob attached as its cause, which is what
// drain_jobs looks for; otherwise returns what the check returns.
template <class F>
auto unless_malformed(F&& check) -> decltype(check()) {
  try {
    return check();
  } catch (Error& error) {
    throw std::move(error.cause(MalformedJob{}));
  }
}

// Parts, recipient and shape are checked before the claim, so a malformed job is passed over
// unclaimed; the preferences read here are what each part is compared against before it is sent.
void batch_job(Outbox& outbox, const std::string& id, const Json& job) {
  batch::Job claimed{id, unless_malformed([&] { return batch_parts(job); }), {}};
  const std::string to = unless_malformed([&] { return recipient(job); });
  const std::string location = outbox.settings.location();
  const store::ReplyPreferences preferences = outbox.state.reply_preferences(location, to);
  unless_malformed([&] { check_shape(claimed.parts); });

  claimed.result = pessimistic_batch(claimed.parts);
  platform::fault_point("before_claim");
  if (std::optional<Json> stored = outbox.state.claim_outbox_with(id, claimed.result.to_json())) {
    batch::BatchReceipt::parse(*stored);
    outbox.state.queue_receipt_report(id, location, *stored);
    return;
  }
  platform::fault_point("after_claim");

  std::vector<std::optional<tidewick::TemporaryFile>> files(claimed.parts.size());
  // When a download fails, the batch finishes with its not-attempted receipts and no part is sent.
  if (download_all(outbox, location, claimed, files)) {
    MessagesTransport transport(outbox, id, location, to, preferences, files);
    batch::execute(outbox.state, claimed, transport);
  } else {
    outbox.state.finish_outbox(id, claimed.result.to_json());
  }
  outbox.state.queue_receipt_report(id, location, claimed.result.to_json());
}

void handle_job(Outbox& outbox, const Json& job) {
  const std::string id = unless_malformed([&] { return api::required(job, "outbox_id"); });
  const auto version = job.find("receipt_version");
  // Only the integer 2 marks a batch; 2.0 or "2" is a single job.
  if (version != job.end() && version->is_number_integer() && version->get<std::int64_t>() == 2) {
    batch_job(outbox, id, job);
  } else {
    single_job(outbox, id, job);
  }
}

}  // namespace

// A fetch error ends the pass at once; a job error not marked MalformedJob is rethrown and leaves
// the remaining jobs for the next fetch, while malformed ones are set aside and only the first is
// thrown after the loop.
void drain_jobs(api::Api& client, store::Store& state, messages::Messages& reader, const config::Config& settings,
                PollSchedule& schedule) {
  Outbox outbox{state, reader, settings};
  std::optional<Error> passed_over;
  for (const Json& job : fetch_jobs(client, schedule)) {
    // After a stop no job is claimed: the ones left are handed out again.
    if (platform::stop_requested()) break;
    try {
      handle_job(outbox, job);
    } catch (Error& error) {
      if (error.find<MalformedJob>() == nullptr) throw;
      // A broken job must not hold back the jobs queued after it.
      if (!passed_over) passed_over = std::move(error);
    }
  }
  if (passed_over) throw *passed_over;
}

}  // namespace runtime
