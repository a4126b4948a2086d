// The search sub-commands of the chat database tool. Each opens the database
// read-only, returns its success object and throws tidewick::Error otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "redavu/src/shell.hpp"

namespace chatdata {

// Messages above a row id, oldest first, at most 500.
tidewick::Json messages_after(const MessagesAfterArgs& args, const std::filesystem::path& database);

// The newest recent outgoing message to a handle that carries the text.
tidewick::Json find_outbound(const FindOutboundArgs& args, const std::filesystem::path& database);

// The service the recent outgoing messages to an address went by.
tidewick::Json whois(const WhoisArgs& args, const std::filesystem::path& database);

// The read state of message GUIDs, in the order asked.
tidewick::Json read_status(const ReadStatusArgs& args, const std::filesystem::path& database);

// The text find-outbound looks for, prepared once per run.
struct WantedText {
  explicit WantedText(std::string_view text);

  // Whether a stored message text carries the wanted text, allowing for the
  // ways Messages reshapes it (white space, archive residue, codes and links).
  bool matches(std::string_view stored) const;

  std::string want;                  // the text with white space collapsed
  std::vector<std::string> needles;  // its distinctive pieces
};

// The LIKE pattern that finds a handle by the last ten digits of an address;
// none for an address without digits, which then matches only as it is.
std::optional<std::string> address_pattern(std::string_view address);

// Nanoseconds since 2001-01-01 UTC, at millisecond precision, as decimal text.
std::string apple_ns_text(std::chrono::system_clock::time_point at);

// The pieces of a --guids value: trimmed, empty ones dropped, the first 200.
std::vector<std::string> guid_list(std::string_view guids);

}  // namespace chatdata
