// The shell of the chat database tool TidewickChatData: its command line, the
// database path, the read-only open, the JSON line and the exit statuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace chatdata {

// ---- command line ----

struct Probe {
  bool operator==(const Probe&) const = default;
};
struct MaxRowId {
  bool operator==(const MaxRowId&) const = default;
};

struct MessagesAfterArgs {
  std::int64_t after = 0;
  std::int64_t rowid = 0;
  std::int64_t limit = 100;

  bool operator==(const MessagesAfterArgs&) const = default;
};

struct FindOutboundArgs {
  std::string to;
  std::string text;
  std::optional<std::string> since_ns;  // text compared as text, never a number
  std::int64_t limit = 40;

  bool operator==(const FindOutboundArgs&) const = default;
};

struct WhoisArgs {
  std::string address;
  std::int64_t lookback = 30;

  bool operator==(const WhoisArgs&) const = default;
};

struct ReadStatusArgs {
  std::string guids;  // comma-separated

  bool operator==(const ReadStatusArgs&) const = default;
};

struct Cli {
  std::variant<Probe, MaxRowId, MessagesAfterArgs, FindOutboundArgs, WhoisArgs, ReadStatusArgs> command;

  bool operator==(const Cli&) const = default;
};

// Help that was asked for (standard output, exit status 0).
struct Help {
  std::string text;
};

// A command line that could not be parsed (standard error, exit status 2).
struct UsageError {
  std::string message;
};

// The arguments after the program name.
std::variant<Cli, Help, UsageError> parse_cli(const std::vector<std::string>& args);

// Written to standard error when the program gets no argument at all.
extern const std::string_view kBanner;

// ---- run context ----

// IMESSAGE_CHAT_DB when set, UTF-8 and not empty; else Library/Messages/chat.db
// under HOME (or "." when HOME is unset or not UTF-8). Null means unset.
std::filesystem::path database_path(const char* chat_db, const char* home);

// The running executable's path as text, or the program name when unknown.
std::string binary_name();

// ---- database and output ----

inline constexpr std::chrono::milliseconds kBusyTimeout{2000};

// Opens the database read-only and makes sure it answers. Errors: "chat.db
// missing: PATH", "invalid UTF-8 path" or "open PATH" with the library's
// error beneath it.
sqlite::Database open_ro(const std::filesystem::path& path);

// True when the error's own message reads like missing Full Disk Access.
bool is_fda_error(const tidewick::Error& error);

// One compact line and "\n" on standard output.
void write_json(const tidewick::Json& value);

// The highest message row id, 0 for an empty table.
std::int64_t query_max_row_id(sqlite::Database& db);

// Prints {"error", "ok": false} and returns the exit status: 3 when the error
// looks like missing Full Disk Access, else 1.
int error_reply(const tidewick::Error& error);

// The whole program; returns its exit status.
int run(int argc, char** argv);

}  // namespace chatdata
