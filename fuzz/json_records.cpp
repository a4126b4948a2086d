// The agent's record readers on the strict JSON reader: service replies (the
// outbox jobs with their batch parts, approved links, contact candidates),
// stored receipts (single and batch), queued incident reports, the settings
// files and the app's group reply request. Every record that reads also
// writes back to itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/src/api.hpp"
#include "agent/src/batch_records.hpp"
#include "agent/src/config.hpp"
#include "agent/src/incidents/incidents.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/review/groups.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tidewick::Error;
using tidewick::Json;

template <class F>
void reading(F&& read) {
  try {
    read();
  } catch (const Error&) {
    // Refused input is the reader doing its job.
  }
}

// What a record writes must read back: a refusal here is a fault.
template <class F>
auto written_back(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const Error& error) {
    std::fprintf(stderr, "refused: %s\n", error.what());
    fuzz::check(false, "a written record reads back");
    throw;
  }
}

// The outbox drain's reading of one job, short of claiming and sending it.
void outbox_job(const Json& job) {
  reading([&] { (void)api::required(job, "outbox_id"); });
  reading([&] { (void)messages::handle(api::required(job, "to")); });
  const auto version = job.is_object() ? job.find("receipt_version") : job.end();
  if (version != job.end() && version->is_number_integer() && version->get<std::int64_t>() == 2) {
    const auto parts = job.find("parts");
    if (parts == job.end() || !parts->is_array()) return;
    for (const Json& part : *parts) {
      reading([&] {
        const batch::Part read = batch::Part::from_json(part);
        (void)tidewick::compact(Json{{"body", read.body}, {"url", read.url}});
      });
    }
  } else if (job.is_object()) {
    if (const auto body = job.find("body"); body != job.end() && body->is_string()) {
      (void)tidewick::compact(Json(body->get<std::string>()));
    }
  }
}

void service_reply(std::string_view body) {
  const Json reply = api::Api::decode(api::Reply{200, std::string(body), false});
  reading([&] {
    for (const Json& job : api::array(reply, "jobs")) outbox_job(job);
  });
  reading([&] {
    for (const Json& link : api::array(reply, "links")) {
      reading([&] { (void)messages::handle(api::required(link, "handle")); });
      reading([&] { (void)api::required(link, "contact_id"); });
    }
  });
  reading([&] {
    for (const Json& contact : api::array(reply, "contacts")) reading([&] { (void)api::required(contact, "id"); });
  });
}

// A stored outbox result as the receipt watch reads it.
void stored_receipt(std::string_view text) {
  const Json stored = tidewick::parse_json(text);
  const auto version = stored.is_object() ? stored.find("receiptVersion") : stored.end();
  if (version != stored.end() && tidewick::as_int64(*version) == 2) {
    const batch::BatchReceipt receipt = batch::BatchReceipt::parse(stored);
    fuzz::check(written_back([&] { return batch::BatchReceipt::parse(receipt.to_json()); }) == receipt,
                "a batch receipt reads back equal");
    (void)tidewick::compact(receipt.to_json());
  } else {
    const receipts::Receipt receipt = receipts::Receipt::from_json(stored);
    fuzz::check(written_back([&] { return receipts::Receipt::from_json(receipt.to_json()); }) == receipt,
                "a receipt reads back equal");
    (void)tidewick::compact(receipt.to_json());
  }
}

void agent_settings(std::string_view text) {
  const config::Config read = config::Config::parse(text);
  const tidewick::OrderedJson written = read.to_json();
  fuzz::check(written_back([&] { return config::Config::parse(tidewick::pretty(written)); }).to_json() == written,
              "agent.json reads back equal");
}

// A queued report as the uploader reads it back from the queue.
void stored_incident(std::string_view text) {
  const incidents::Incident read = incidents::read_incident(text);
  fuzz::check(written_back([&] { return incidents::read_incident(incidents::stored_form(read)); }) == read,
              "a stored incident reads back equal");
  (void)tidewick::compact(incidents::sent_form(read));
}

// transcription.json is read only from the configuration folder.
void transcription_settings(std::string_view text) {
  const std::filesystem::path file = config::dir() / "transcription.json";
  {
    tidewick::Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fuzz::check(out.valid(), "the settings file can be written");
    tidewick::write_all(out.get(), text);
  }
  const transcription::Settings read = transcription::settings();
  (void)tidewick::compact(Json{{"enabled", read.enabled}, {"language", read.language}});
}

void group_reply(std::string_view text) {
  const groups::GroupReply read = groups::GroupReply::parse(text);
  (void)tidewick::compact(Json{{"members", read.members}, {"requestId", read.request_id}, {"text", read.text}});
}

}  // namespace

// A configuration folder of this process's own, removed at the end.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const std::string folder = [] {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const std::filesystem::path made = base / ("tidewick-fuzz-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made.string();
  }();
  ::setenv("TIDEWICK_CONFIG_DIR", folder.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  switch (fuzz::pick(input, 7)) {
    case 0:
      reading([&] { service_reply(input); });
      break;
    case 1:
      reading([&] { stored_receipt(input); });
      break;
    case 2:
      reading([&] { agent_settings(input); });
      break;
    case 3:
      reading([&] { (void)config::SyncSettings::parse(input); });
      break;
    case 4:
      reading([&] { group_reply(input); });
      break;
    case 5:
      reading([&] { stored_incident(input); });
      break;
    default:
      reading([&] { transcription_settings(input); });
      break;
  }
  return 0;
}
