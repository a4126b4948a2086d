/*
 * Parses the command line against a table of command specs, opens the chat database read-only and
 * dispatches to the sub-commands. Each sub-command prints one compact JSON line on stdout. run
 * sends an empty command line to the banner with status 2, help text to stdout with 0 and usage
 * errors to stderr with 2. Otherwise run resolves the database path from IMESSAGE_CHAT_DB or HOME
 * and visits the parsed command with Dispatch. Each sub-command runs inside answer, which turns a
 * thrown Error into an ok:false reply: status 3 when the message reads like a permission failure,
 * 1 otherwise. open_ro does the existence, UTF-8 and readability checks every command relies on.
 */
#include "redavu/src/shell.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "common/file.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "redavu/src/search.hpp"

namespace chatdata {

namespace fs = std::filesystem;
using tidewick::Error;
using tidewick::Json;

// Printed to stderr only when no argument at all is given.
const std::string_view kBanner =
    "WrenfoldRedaVu \u2014 read-only Messages chat.db helper (FDA target)\n"
    "\n"
    "Commands:\n"
    "  probe\n"
    "  max-rowid\n"
    "  messages-after --after N [--limit 100]\n"
    "  find-outbound --to +1E164 --text NEEDLE [--since-ns APPLE_NS] [--limit 40]\n"
    "  whois --address +1E164\n"
    "  read-status --guids guid1,guid2\n"
    "\n"
    "Env:\n"
    "  IMESSAGE_CHAT_DB  override path (default ~/Library/Messages/chat.db)\n"
    "\n";

namespace {

// ---- command-line model ----

constexpr std::string_view kProgram = "WrenfoldRedaVu";
constexpr std::string_view kAbout = "read-only Messages chat.db helper (FDA target)";

// An integer option is checked by parse_int64 after the scan. A fallback is filled in only when
// the option was not given.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  std::string_view value_name;
  bool integer = false;
  bool required = false;
  std::optional<std::string_view> fallback;  // the default, when there is one
};

struct CommandSpec {
  std::string_view name;
  std::string_view alias;  // accepted, never listed
  std::string_view about;
  std::vector<OptionSpec> options;
};

// Built once on first use. messages-after also answers to the alias "since". Every integer option
// has a fallback, which the integer reader below relies on.
const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs = {
      {"probe", "", "Probe chat.db read access and report maxRowId or FDA hint", {}},
      {"max-rowid", "", "Query current max ROWID in message table", {}},
      {"messages-after",
       "since",
       "Fetch messages with ROWID > after",
       {{"after", "AFTER", true, false, "0"},
        {"rowid", "ROWID", true, false, "0"},
        {"limit", "LIMIT", true, false, "100"}}},
      {"find-outbound",
       "",
       "Search for recent outbound message delivery",
       {{"to", "TO", false, true, {}},
        {"text", "TEXT", false, true, {}},
        {"since-ns", "SINCE_NS", false, false, {}},
        {"limit", "LIMIT", true, false, "40"}}},
      {"whois",
       "",
       "Check carrier/iMessage/SMS history for an address",
       {{"address", "ADDRESS", false, true, {}}, {"lookback", "LOOKBACK", true, false, "30"}}},
      {"read-status", "", "Check live read status for message GUIDs", {{"guids", "GUIDS", false, true, {}}}},
  };
  return specs;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& command : command_specs()) {
    // The empty-alias test keeps an empty argument from matching a command that has no alias.
    if (command.name == name || (!command.alias.empty() && command.alias == name)) return &command;
  }
  return nullptr;
}

std::string option_label(const OptionSpec& option) { return fmt::format("--{} <{}>", option.name, option.value_name); }

std::string usage_line(const CommandSpec* command) {
  // With no command, the top-level form is used; otherwise the required options follow
  // "[OPTIONS]".
  if (command == nullptr) return fmt::format("Usage: {} <COMMAND>", kProgram);
  std::string line = fmt::format("Usage: {} {}", kProgram, command->name);
  if (!command->options.empty()) line += " [OPTIONS]";
  for (const OptionSpec& option : command->options) {
    if (option.required) line += " " + option_label(option);
  }
  return line;
}

std::string top_help() {
  std::string text = fmt::format("{}\n\n{}\n\nCommands:\n", kAbout, usage_line(nullptr));
  // Command names are padded to 16 columns so that the descriptions line up.
  for (const CommandSpec& command : command_specs()) text += fmt::format("  {:<16}{}\n", command.name, command.about);
  text += fmt::format("  {:<16}{}\n", "help", "Print this message or the help of the given command");
  text += "\nOptions:\n  -h, --help  Print help\n";
  return text;
}

std::string command_help(const CommandSpec& command) {
  std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", command.about, usage_line(&command));
  // The column is as wide as the longest option label, and never narrower than "-h, --help".
  std::size_t width = std::string_view("-h, --help").size();
  for (const OptionSpec& option : command.options) width = std::max(width, option_label(option).size());
  for (const OptionSpec& option : command.options) {
    // Options without a default are printed unpadded, with nothing after the label.
    if (option.fallback) {
      text += fmt::format("  {:<{}}  [default: {}]\n", option_label(option), width, *option.fallback);
    } else {
      text += fmt::format("  {}\n", option_label(option));
    }
  }
  text += fmt::format("  {:<{}}  Print help\n", "-h, --help", width);
  return text;
}

UsageError usage_error(const CommandSpec* command, const std::string& message) {
  return UsageError{
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(command))};
}

using Values = std::map<std::string_view, std::string>;

// Integer options were checked and defaults filled in while parsing.
std::int64_t integer(const Values& values, std::string_view name) { return *tidewick::parse_int64(values.at(name)); }

// An absent option reads as the empty string.
std::string text(const Values& values, std::string_view name) {
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second;
}

// Chooses by command name; any name not listed falls through to read-status, the only remaining
// entry in the table.
Cli build(const CommandSpec& command, const Values& values) {
  const std::string_view name = command.name;
  if (name == "probe") return {Probe{}};
  if (name == "max-rowid") return {MaxRowId{}};
  if (name == "messages-after") {
    return {MessagesAfterArgs{integer(values, "after"), integer(values, "rowid"), integer(values, "limit")}};
  }
  if (name == "find-outbound") {
    std::optional<std::string> since;
    // An absent option stays nullopt, while an empty given value is kept as an empty string.
    if (values.contains("since-ns")) since = text(values, "since-ns");
    return {FindOutboundArgs{text(values, "to"), text(values, "text"), since, integer(values, "limit")}};
  }
  if (name == "whois") return {WhoisArgs{text(values, "address"), integer(values, "lookback")}};
  return {ReadStatusArgs{text(values, "guids")}};
}

// args[0] is the command name, so the scan starts at 1. Values come as "--limit=5" or as "--limit"
// followed by the next argument.
std::variant<Cli, Help, UsageError> parse_command(const CommandSpec& command, const std::vector<std::string>& args) {
  Values values;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return Help{command_help(command)};
    if (!arg.starts_with("--")) return usage_error(&command, fmt::format("unexpected argument '{}' found", arg));
    const std::string_view body = std::string_view(arg).substr(2);
    // Without "=", the whole body is the option name.
    const std::string_view name = body.substr(0, body.find('='));
    const auto option = std::find_if(command.options.begin(), command.options.end(),
                                     [&](const OptionSpec& candidate) { return candidate.name == name; });
    if (option == command.options.end()) {
      return usage_error(&command, fmt::format("unexpected argument '--{}' found", name));
    }
    std::string value;
    // "--limit=" gives an empty value, which the integer check below then rejects.
    if (name.size() < body.size()) {
      value = std::string(body.substr(name.size() + 1));
    } else if (i + 1 < args.size()) {
      value = args[++i];  // taken as it is, even when it begins with "-"
    } else {
      return usage_error(&command,
                         fmt::format("a value is required for '{}' but none was supplied", option_label(*option)));
    }
    // A repeated option is rejected even when both values are the same.
    if (values.contains(option->name)) {
      return usage_error(&command,
                         fmt::format("the argument '{}' cannot be used multiple times", option_label(*option)));
    }
    values[option->name] = std::move(value);
  }
  // Checked after the scan, so that a request for help anywhere still wins.
  for (const OptionSpec& option : command.options) {
    const auto found = values.find(option.name);
    if (option.integer && found != values.end() && !tidewick::parse_int64(found->second)) {
      return usage_error(&command, fmt::format("invalid value '{}' for '{}': expected a signed 64-bit decimal integer",
                                               found->second, option_label(option)));
    }
  }
  // All missing required options are gathered and reported together, one per line.
  std::string missing;
  for (const OptionSpec& option : command.options) {
    if (option.required && !values.contains(option.name)) missing += "\n  " + option_label(option);
  }
  if (!missing.empty()) {
    return usage_error(&command, "the following required arguments were not provided:" + missing);
  }
  for (const OptionSpec& option : command.options) {
    // try_emplace keeps any value the user gave.
    if (option.fallback) values.try_emplace(option.name, *option.fallback);
  }
  return build(command, values);
}

// ---- sub-commands of the shell ----

std::string fda_hint(const std::string& binary) {
  return "System Settings \u2192 Privacy & Security \u2192 Full Disk Access \u2192 add " + binary;
}

// Prints `value`; a line that cannot be written turns success into failure.
int respond(const Json& value, int status) {
  // Only tidewick::Error is caught; the reply is lost, and a zero status becomes 1 while any other
  // status is kept.
  try {
    write_json(value);
    return status;
  } catch (const Error&) {
    return status == 0 ? 1 : status;
  }
}

// The success object of a sub-command, or its error reply.
template <class Work>
int answer(Work&& work) {
  Json out;
  try {
    // Only tidewick::Error becomes an error reply; any other exception leaves this function.
    out = work();
  } catch (const Error& error) {
    return error_reply(error);
  }
  return respond(out, 0);
}

int probe(const fs::path& path, const std::string& binary) {
  // Kept in an optional so that the query runs outside this try, where open failures alone get the
  // path and hint.
  std::optional<sqlite::Database> db;
  try {
    db.emplace(open_ro(path));
  } catch (const Error& error) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = error.message();
    out["path"] = unicode::lossy_utf8(path.native());
    out["binary"] = binary;
    out["fdaHint"] = fda_hint(binary);
    // Unlike other commands, a failed open also reports the path, the binary and where to grant
    // access.
    return respond(out, is_fda_error(error) ? 3 : 1);
  }
  return answer([&] {
    Json out = Json::object();
    out["ok"] = true;
    out["path"] = unicode::lossy_utf8(path.native());
    out["binary"] = binary;
    out["maxRowId"] = query_max_row_id(*db);
    return out;
  });
}

Json max_rowid(const fs::path& path) {
  sqlite::Database db = open_ro(path);
  Json out = Json::object();
  out["ok"] = true;
  out["maxRowId"] = query_max_row_id(db);
  return out;
}

struct Dispatch {
  // References into run's locals, which outlive the visit.
  const fs::path& path;
  const std::string& binary;

  int operator()(const Probe&) const { return probe(path, binary); }
  int operator()(const MaxRowId&) const {
    return answer([&] { return max_rowid(path); });
  }
  int operator()(const MessagesAfterArgs& args) const {
    return answer([&] { return messages_after(args, path); });
  }
  int operator()(const FindOutboundArgs& args) const {
    return answer([&] { return find_outbound(args, path); });
  }
  int operator()(const WhoisArgs& args) const {
    return answer([&] { return whois(args, path); });
  }
  int operator()(const ReadStatusArgs& args) const {
    return answer([&] { return read_status(args, path); });
  }
};

// Text for the terminal; there is nothing left to tell when it cannot be written.
void emit(int fd, std::string_view text) noexcept {
  try {
    tidewick::write_all(fd, text);
  } catch (const Error&) {
  }
}

// SQLite reads a name that begins with "file:" as a URI even without the URI
// open flag (Debian builds it with URIs on), which would open some other
// file than the one just checked, with parameters of the caller's choosing.
// A relative name is therefore made to begin with "./".
fs::path plain_file_name(const fs::path& path) {
  // For example, "file:x.db" becomes "./file:x.db", while an absolute path starts with "/" and is
  // left as it is.
  if (path.native().starts_with("file:")) return fs::path(".") / path;
  return path;
}

}  // namespace

std::variant<Cli, Help, UsageError> parse_cli(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Checked before anything else, so even a help request with invalid bytes ends in a usage
    // error.
    if (!tidewick::valid_utf8(arg)) return usage_error(nullptr, "invalid UTF-8 was detected in one or more arguments");
  }
  if (args.empty()) return usage_error(nullptr, "a command is required");
  const std::string& first = args.front();
  if (first == "-h" || first == "--help") return Help{top_help()};
  if (first == "help") {
    if (args.size() == 1) return Help{top_help()};
    const CommandSpec* command = find_command(args[1]);
    if (command == nullptr) return usage_error(nullptr, fmt::format("unrecognized command '{}'", args[1]));
    // "help" takes at most one command name.
    if (args.size() > 2) return usage_error(nullptr, fmt::format("unexpected argument '{}' found", args[2]));
    return Help{command_help(*command)};
  }
  const CommandSpec* command = find_command(first);
  if (command == nullptr) {
    // A leading "-" that is not -h or --help is reported as an unexpected argument, not as an
    // unknown command.
    const char* what = first.starts_with('-') ? "unexpected argument" : "unrecognized command";
    return usage_error(nullptr, fmt::format("{} '{}' found", what, first));
  }
  return parse_command(*command, args);
}

fs::path database_path(const char* chat_db, const char* home) {
  // IMESSAGE_CHAT_DB is used only when it is set, non-empty and valid UTF-8. Without a usable
  // HOME, the path becomes "./Library/Messages/chat.db".
  if (chat_db != nullptr && *chat_db != '\0' && tidewick::valid_utf8(chat_db)) return fs::path(chat_db);
  const char* base = home != nullptr && tidewick::valid_utf8(home) ? home : ".";
  return fs::path(base) / "Library" / "Messages" / "chat.db";
}

std::string binary_name() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // Falls back to the program name whenever the link cannot be read.
  if (error || self.empty()) return std::string(kProgram);
  return unicode::lossy_utf8(self.native());
}

sqlite::Database open_ro(const fs::path& path) {
  const std::string shown = unicode::lossy_utf8(path.native());
  struct stat info {};
  // Runs before SQLite, so a missing file gets this message and errno rather than a database
  // error.
  if (::stat(path.c_str(), &info) != 0) throw Error("chat.db missing: " + shown, tidewick::SystemError{errno});
  if (!tidewick::valid_utf8(path.native())) throw Error("invalid UTF-8 path");

  std::optional<sqlite::Database> db;
  try {
    db.emplace(sqlite::Database::open(plain_file_name(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kBusyTimeout));
  } catch (Error& error) {
    throw std::move(error).context("open " + shown);
  }
  try {
    db->execute("PRAGMA query_only = ON;");
  } catch (const Error&) {
    // The read-only open already forbids writes; this is a second guard only.
  }
  try {
    // Reading a value makes SQLite actually touch the file, which surfaces permission failures
    // that opening alone may not.
    sqlite::Statement probe = db->prepare("SELECT 1 FROM message LIMIT 1");
    sqlite::Use use(probe);
    if (probe.step()) probe.read_int64(0);
  } catch (Error& probe_error) {
    // A database without a message table still opens; one that cannot be read does not.
    try {
      sqlite::Statement fallback = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name='message'");
      sqlite::Use use(fallback);
      if (fallback.step()) fallback.read_int64(0);
    } catch (const Error&) {
      // The probe's first error is reported, not the fallback's.
      throw std::move(probe_error).context("open " + shown);
    }
  }
  return std::move(*db);
}

bool is_fda_error(const Error& error) {
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "unable to open", "permission", "not permitted", "authorization", "full disk", "operation not permitted",
  };
  const std::string message = unicode::lower(error.message());
  for (std::string_view phrase : kPhrases) {
    if (message.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// One compact line per reply; a write failure throws Error, which respond turns into a failure
// status.
void write_json(const Json& value) { tidewick::write_all(STDOUT_FILENO, tidewick::compact(value) + "\n"); }

std::int64_t query_max_row_id(sqlite::Database& db) {
  sqlite::Statement max = db.prepare("SELECT MAX(ROWID) FROM message");
  sqlite::Use use(max);
  if (!max.step()) return 0;
  // MAX over an empty table gives NULL, read here as 0.
  return max.read_optional_int64(0).value_or(0);
}

int error_reply(const Error& error) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = error.message();
  // The same status rule as probe: 3 for a permission-like message, otherwise 1.
  return respond(out, is_fda_error(error) ? 3 : 1);
}

int run(int argc, char** argv) {
  if (argc <= 1) {
    emit(STDERR_FILENO, kBanner);
    return 2;
  }
  // argv[0] is dropped, so args[0] is the command.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = parse_cli(args);
  if (const auto* help = std::get_if<Help>(&parsed)) {
    emit(STDOUT_FILENO, help->text);
    return 0;
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    emit(STDERR_FILENO, error->message);
    return 2;
  }
  const fs::path path = database_path(std::getenv("IMESSAGE_CHAT_DB"), std::getenv("HOME"));
  const std::string binary = binary_name();
  // Help and usage errors have already returned, so only Cli can remain here.
  return std::visit(Dispatch{path, binary}, std::get<Cli>(parsed).command);
}

}  // namespace chatdata
