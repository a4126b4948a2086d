/*
 * Dispatches the `rcs` probe words: `sample` and `verify` go straight to Messages methods, and
 * `retained` tallies transports from the state store. The tally opens the store read-only, walks
 * each stored result for the configured location and expands batch results into their part
 * receipts. It then looks each receipt's guid up in Messages and counts the matches by service.
 * Any other word or word count throws the usage text.
 */
#include "agent/src/messages/rcs.hpp"

#include <map>
#include <optional>
#include <string_view>

#include "agent/src/batch_records.hpp"
#include "agent/src/config.hpp"
#include "agent/src/receipts.hpp"
#include "agent/src/store.hpp"
#include "common/config_files.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"

namespace rcs {

using tidewick::Error;
using tidewick::Json;

namespace {

constexpr std::string_view kUsage =
    "Use rcs sample, rcs retained or rcs verify OUTGOING_GUID REPLY_GUID [ATTACHMENT_GUID]";

// The receipts of one stored outbox result: every part of a batch, or the one receipt.
std::vector<receipts::Receipt> stored_receipts(const Json& stored) {
  // A value that is not an object, or has no receiptVersion member, is read as a single receipt.
  // Anything else is parsed as a batch, and each part's receipt is moved out.
  if (!stored.is_object() || !stored.contains("receiptVersion")) return {receipts::Receipt::from_json(stored)};
  std::vector<receipts::Receipt> found;
  for (batch::PartReceipt& part : batch::BatchReceipt::parse(stored).parts) found.push_back(std::move(part.receipt));
  return found;
}

// The transports that the location's 500 newest retained delivery receipts
// ended up on, read from the state store at `store_path` without writing.
Json retained_transports(messages::Messages& reader, const std::string& location,
                         const std::filesystem::path& store_path) {
  // A probe must neither create the store nor write to it.
  store::Store store = tidewick::with_context("Retained Tidewick receipts unavailable",
                                              [&] { return store::Store::open_read_only(store_path); });
  // `checked` counts stored results, not parts, so a result whose parts were all skipped still
  // counts once.
  std::int64_t checked = 0;
  std::int64_t without_guid = 0;
  std::int64_t missing = 0;
  std::map<std::string, std::int64_t> transports;
  store.watched_results(location, [&](const std::string& result) {
    for (const receipts::Receipt& kept : stored_receipts(tidewick::parse_json(result))) {
      if (!kept.guid) {
        ++without_guid;
        continue;
      }
      const std::optional<receipts::Receipt> found = reader.receipt(*kept.guid);
      if (!found) {
        ++missing;
        continue;
      }
      // A found part whose conversation fails eligible() aborts the whole probe instead of being
      // counted.
      if (!reader.eligible(*kept.guid, false)) throw Error("Retained job matched an ineligible conversation");
      // A new service starts at zero. Because std::map keeps its keys sorted, the JSON lists
      // transports in a stable order.
      ++transports[found->service];
    }
    ++checked;
  });
  return Json{{"matchedPartsByTransport", Json(transports)},
              {"missingMessagesRows", missing},
              {"partsWithoutGuid", without_guid},
              {"retainedJobsChecked", checked}};
}

}  // namespace

Json execute(messages::Messages& reader, const std::vector<std::string>& words) {
  // An empty word list gives an empty command, which matches nothing and ends in the usage error.
  const std::string_view command = words.empty() ? std::string_view() : std::string_view(words[0]);
  if (command == "sample" && words.size() == 1) return reader.rcs_sample();
  if (command == "retained" && words.size() == 1) {
    const config::Config settings = config::Config::load();
    const std::string& location = settings.location();
    return retained_transports(reader, location,
                               tidewick::config_files::path(config::dir(), tidewick::config_files::kStateStore));
  }
  if (command == "verify" && (words.size() == 3 || words.size() == 4)) {
    // Only the four-word form carries an attachment guid.
    const std::optional<std::string> attachment = words.size() == 4 ? std::optional(words[3]) : std::nullopt;
    return reader.verify_rcs_exchange(words[1], words[2], attachment);
  }
  throw Error(std::string(kUsage));
}

}  // namespace rcs
