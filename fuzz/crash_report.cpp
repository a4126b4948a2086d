// The import of the platform's crash reports (a JSON header line, then the
// report), and the queue's stored form of what it made.
#include <filesystem>
#include <optional>

#include "agent/src/incidents/incidents.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::optional<std::filesystem::path> contents("/opt/Tidewick.app/Contents");
  std::optional<incidents::Incident> report;
  try {
    report = incidents::apple_report(fuzz::text(data, size), contents);
  } catch (const tidewick::Error&) {
    return 0;
  }
  if (!report) return 0;
  report->breadcrumbs.emplace();
  const std::string stored = incidents::stored_form(*report);
  try {
    fuzz::check(incidents::read_incident(stored) == *report, "a stored report reads back equal");
  } catch (const tidewick::Error& error) {
    std::fprintf(stderr, "refused: %s\n", error.what());
    fuzz::check(false, "a stored report reads back");
  }
  (void)tidewick::compact(incidents::sent_form(*report));
  (void)incidents::signature(*report);
  return 0;
}
