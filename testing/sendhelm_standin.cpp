// The test kit's stand-in for the send helper. It records its arguments,
// behaves as a script or the environment tells it, and writes into the test
// Messages database the rows Messages itself would write for the message.
//
// Commands:
//   send (--chat-guid G | --to ADDR) --service (imessage|sms|auto) --json
//        [--no-sms-fallback] [--text T] [--file PATH]
//   send --chat-guid G --text T --no-sms-fallback --json        (group reply)
//   react --chat-id N --reaction (love|like|dislike|laugh|emphasis|question) --json
// A send answers {"guid":G,"status":"sent"}, a reaction
// {"chat_id":N,"reaction_type":WORD,"success":true}. What Messages would refuse
// (unknown chat, no iMessage chat without SMS fallback, missing file) fails
// with exit 1 and Messages' failure line for that step plus "not_started".
//
// Environment (all optional):
//   IMESSAGE_CHAT_DB          the Messages database written into
//   SENDHELM_STANDIN_LOG      one {"args":[...]} line appended per run, first thing
//   SENDHELM_STANDIN_SCRIPT   a JSON array of per-run settings objects; run k
//                             uses element k, later runs the last one. The run
//                             count is kept in "{script}.runs".
// Settings (script key, else SENDHELM_STANDIN_<KEY in upper case>, else default):
//   mode      sent (default): after delay_ms (a send still in flight), write
//                   the rows, answer, exit 0
//             late: answer and exit 0 at once; a detached process writes the
//                   rows after delay_ms
//             hang: write the rows after delay_ms, then sleep until killed
//             fail: print `stderr` verbatim, exit `exit` (default 1)
//             signal: die by `signal` (default 9)
//             reply: as sent, but print `reply` verbatim as the answer
//             fail and signal write rows only when `receipt` is given,
//             after delay_ms (from a detached process) when it is set.
//   receipt   sent (default), delivered, read, failed (error 22), pending
//             (not yet sent), none (no row at all)
//   delay_ms (0), stderr (""), exit (1), signal (9), reply ("")
//   guid      the GUID of the row and the answer (default: a fresh one)
//   sender    the address Messages records as the sender (default none)
//   copies    how many rows Messages records for the one message (1); the
//             copies after the first get fresh GUIDs
//   target    the GUID a reaction points at (default: the chat's newest
//             message that is not a reaction)
//   type      the association type of a reaction row (default: the one of
//             the reaction word, 2000 for love to 2005 for question)
//
// Exit 64 is a command line the stand-in does not take (a caller's bug),
// exit 70 a fault of the stand-in's own setup.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using tidewick::Json;

constexpr int kUsageExit = 64;
constexpr int kSetupExit = 70;
constexpr std::int64_t kAppleEpochSeconds = 978'307'200;
// Messages' error number for a message that was not delivered.
constexpr std::int64_t kNotDeliveredError = 22;

// ---- settings ----

struct Settings {
  std::string mode = "sent";
  std::optional<std::string> receipt;  // set only when given explicitly
  std::int64_t delay_ms = 0;
  std::string stderr_text;
  std::int64_t exit_code = 1;
  std::int64_t signal_number = SIGKILL;
  std::string reply;
  std::optional<std::string> guid;
  std::optional<std::string> sender;
  std::int64_t copies = 1;
  std::optional<std::string> target;
  std::optional<std::int64_t> type;
};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::int64_t parse_integer(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw tidewick::Error(what + " is not an integer: " + text);
  return value;
}

// The run's index, counted across runs in a file beside the script.
std::size_t next_run(const std::string& script) {
  const std::string counter = script + ".runs";
  tidewick::Descriptor fd(::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0)
    throw tidewick::system_error(errno).context("run counter " + counter);
  const std::string text = tidewick::read_up_to(fd.get(), 64);
  const std::size_t run = text.empty() ? 0 : static_cast<std::size_t>(parse_integer(text, "run counter"));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    throw tidewick::system_error(errno).context("run counter " + counter);
  }
  tidewick::write_all(fd.get(), std::to_string(run + 1));
  return run;  // the lock goes with the descriptor
}

Json script_entry() {
  const auto script = env("SENDHELM_STANDIN_SCRIPT");
  if (!script) return Json::object();
  const Json runs = tidewick::parse_json(tidewick::read_file(*script));
  if (!runs.is_array() || runs.empty()) throw tidewick::Error("the script must be a non-empty JSON array");
  const std::size_t run = next_run(*script);
  const Json& entry = runs[std::min(run, runs.size() - 1)];
  if (!entry.is_object()) throw tidewick::Error("script entries must be JSON objects");
  return entry;
}

Settings load_settings() {
  static constexpr std::array<std::pair<const char*, const char*>, 12> kKeys = {{
      {"mode", "SENDHELM_STANDIN_MODE"},
      {"receipt", "SENDHELM_STANDIN_RECEIPT"},
      {"delay_ms", "SENDHELM_STANDIN_DELAY_MS"},
      {"stderr", "SENDHELM_STANDIN_STDERR"},
      {"exit", "SENDHELM_STANDIN_EXIT"},
      {"signal", "SENDHELM_STANDIN_SIGNAL"},
      {"reply", "SENDHELM_STANDIN_REPLY"},
      {"guid", "SENDHELM_STANDIN_GUID"},
      {"sender", "SENDHELM_STANDIN_SENDER"},
      {"copies", "SENDHELM_STANDIN_COPIES"},
      {"target", "SENDHELM_STANDIN_TARGET"},
      {"type", "SENDHELM_STANDIN_TYPE"},
  }};
  const Json entry = script_entry();
  for (const auto& [key, value] : entry.items()) {
    const bool known = std::any_of(kKeys.begin(), kKeys.end(), [&](const auto& pair) { return key == pair.first; });
    if (!known) throw tidewick::Error("unknown script key \"" + key + "\"");
  }
  // The script's value, else the variable's, as text.
  const auto lookup = [&](const char* key, const char* variable) -> std::optional<std::string> {
    if (entry.contains(key)) {
      const Json& value = entry.at(key);
      if (value.is_string()) return value.get<std::string>();
      if (const auto number = tidewick::as_int64(value)) return std::to_string(*number);
      throw tidewick::Error(fmt::format("script key \"{}\" must be a string or an integer", key));
    }
    return env(variable);
  };
  Settings settings;
  for (const auto& [key, variable] : kKeys) {
    const auto value = lookup(key, variable);
    if (!value) continue;
    const std::string name = key;
    if (name == "mode") settings.mode = *value;
    if (name == "receipt") settings.receipt = *value;
    if (name == "delay_ms") settings.delay_ms = parse_integer(*value, name);
    if (name == "stderr") settings.stderr_text = *value;
    if (name == "exit") settings.exit_code = parse_integer(*value, name);
    if (name == "signal") settings.signal_number = parse_integer(*value, name);
    if (name == "reply") settings.reply = *value;
    if (name == "guid") settings.guid = *value;
    if (name == "sender") settings.sender = *value;
    if (name == "copies") settings.copies = parse_integer(*value, name);
    if (name == "target") settings.target = *value;
    if (name == "type") settings.type = parse_integer(*value, name);
  }
  static constexpr std::array<const char*, 6> kModes = {"sent", "late", "hang", "fail", "signal", "reply"};
  static constexpr std::array<const char*, 6> kReceipts = {"sent", "delivered", "read", "failed", "pending", "none"};
  if (std::find(kModes.begin(), kModes.end(), settings.mode) == kModes.end()) {
    throw tidewick::Error("unknown mode \"" + settings.mode + "\"");
  }
  if (settings.receipt && std::find(kReceipts.begin(), kReceipts.end(), *settings.receipt) == kReceipts.end()) {
    throw tidewick::Error("unknown receipt \"" + *settings.receipt + "\"");
  }
  return settings;
}

// ---- the command line ----

struct Command {
  enum class Kind { send, react } kind = Kind::send;
  std::optional<std::string> chat_guid;
  std::optional<std::string> to;
  std::string service = "auto";
  bool no_sms_fallback = false;
  std::optional<std::string> text;
  std::optional<std::string> file;
  std::int64_t chat_id = 0;
  std::string reaction;
};

struct Usage {
  std::string why;
};

constexpr std::array<std::pair<const char*, std::int64_t>, 6> kReactions = {
    {{"love", 2000}, {"like", 2001}, {"dislike", 2002}, {"laugh", 2003}, {"emphasis", 2004}, {"question", 2005}}};

// Walks the arguments in their fixed order.
class Reader {
 public:
  explicit Reader(const std::vector<std::string>& args) : args_(args) {}
  bool take(const char* flag) {
    if (at_ < args_.size() && args_[at_] == flag) {
      ++at_;
      return true;
    }
    return false;
  }
  std::string value(const char* flag) {
    if (at_ >= args_.size()) throw Usage{fmt::format("{} needs a value", flag)};
    return args_[at_++];
  }
  void expect(const char* flag) {
    if (!take(flag)) throw Usage{fmt::format("expected {}", flag)};
  }
  void finish() const {
    if (at_ != args_.size()) throw Usage{"unexpected argument \"" + args_[at_] + "\""};
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t at_ = 1;
};

// send (--chat-guid G | --to A) --service S --json [--no-sms-fallback] [--text T] [--file P]
// send --chat-guid G --text T --no-sms-fallback --json   (a group reply)
Command parse_send(const std::vector<std::string>& args) {
  Command command;
  if (args.size() == 7 && args[1] == "--chat-guid" && args[3] == "--text" && args[5] == "--no-sms-fallback" &&
      args[6] == "--json") {
    command.chat_guid = args[2];
    command.text = args[4];
    command.no_sms_fallback = true;
    return command;
  }
  Reader in(args);
  if (in.take("--chat-guid")) {
    command.chat_guid = in.value("--chat-guid");
  } else if (in.take("--to")) {
    command.to = in.value("--to");
  } else {
    throw Usage{"expected --chat-guid or --to"};
  }
  in.expect("--service");
  command.service = in.value("--service");
  if (command.service != "imessage" && command.service != "sms" && command.service != "auto") {
    throw Usage{"unknown service \"" + command.service + "\""};
  }
  in.expect("--json");
  command.no_sms_fallback = in.take("--no-sms-fallback");
  if (in.take("--text")) command.text = in.value("--text");
  if (in.take("--file")) command.file = in.value("--file");
  in.finish();
  if (!command.text && !command.file) throw Usage{"nothing to send"};
  return command;
}

// react --chat-id N --reaction WORD --json
Command parse_react(const std::vector<std::string>& args) {
  Command command;
  command.kind = Command::Kind::react;
  Reader in(args);
  in.expect("--chat-id");
  const std::string id = in.value("--chat-id");
  in.expect("--reaction");
  command.reaction = in.value("--reaction");
  in.expect("--json");
  in.finish();
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) throw Usage{"bad chat id " + id};
  command.chat_id = parse_integer(id, "chat id");
  const bool known = std::any_of(kReactions.begin(), kReactions.end(),
                                 [&](const auto& pair) { return command.reaction == pair.first; });
  if (!known) throw Usage{"unknown reaction \"" + command.reaction + "\""};
  return command;
}

Command parse_command(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "send") return parse_send(args);
  if (!args.empty() && args[0] == "react") return parse_react(args);
  throw Usage{"expected send or react"};
}

// ---- Messages' failures ----

// A failure Messages reports before anything was dispatched.
struct MessagesFailure {
  std::string step;
};

int report(const MessagesFailure& failure) {
  std::cerr << fmt::format(
      "Messages automation failed with AppleScript error -1728. Tidewick step: {}.\nTIDEWICK_DISPATCH_V1 not_started\n",
      failure.step);
  return 1;
}

// ---- the database ----

struct ChatRow {
  std::int64_t rowid = 0;
  std::string guid;
  std::string service;      // chat.service_name
  std::int64_t handle = 0;  // the participant of a direct chat, else 0
};

// Where the message goes; a chat still to be created has rowid 0.
struct Plan {
  ChatRow chat;
  std::string identifier;   // of a chat still to be created
  std::string target_guid;  // of a reaction
  std::int64_t file_size = 0;
};

sqlite::Database open_database() {
  const auto path = env("IMESSAGE_CHAT_DB");
  if (!path) throw tidewick::Error("IMESSAGE_CHAT_DB is not set");
  return sqlite::Database::open(*path, SQLITE_OPEN_READWRITE, std::chrono::milliseconds(5000));
}

bool is_imessage(const ChatRow& chat) { return chat.service == "iMessage"; }

constexpr const char* kChatColumns =
    "SELECT c.ROWID,c.guid,COALESCE(c.service_name,''),"
    "CASE WHEN (SELECT COUNT(*) FROM chat_handle_join j WHERE j.chat_id=c.ROWID)=1 "
    "THEN (SELECT j.handle_id FROM chat_handle_join j WHERE j.chat_id=c.ROWID) ELSE 0 END FROM chat c ";

std::vector<ChatRow> chats(sqlite::Database& db, const std::string& where, const std::string& value) {
  auto query = db.prepare(std::string(kChatColumns) + where + " ORDER BY c.ROWID");
  query.bind(1, value);
  std::vector<ChatRow> rows;
  while (query.step()) rows.push_back({query.int64(0), query.text(1), query.text(2), query.int64(3)});
  return rows;
}

// The direct chat of an address for the service asked for, as Messages picks it.
Plan plan_for_address(sqlite::Database& db, const Command& command) {
  const std::vector<ChatRow> found =
      chats(db,
            "WHERE lower(c.chat_identifier)=lower(?1) AND (SELECT COUNT(*) FROM chat_handle_join j "
            "WHERE j.chat_id=c.ROWID)=1",
            *command.to);
  const auto with_service = [&](const char* name) -> std::optional<ChatRow> {
    for (const ChatRow& chat : found) {
      if (chat.service == name) return chat;
    }
    return std::nullopt;
  };
  Plan plan;
  plan.identifier = *command.to;
  std::optional<ChatRow> chosen;
  if (command.service == "imessage") chosen = with_service("iMessage");
  if (command.service == "sms") chosen = with_service("SMS");
  if (command.service == "auto" && !found.empty()) {
    chosen = found.size() == 1 ? found.front() : with_service("iMessage").value_or(found.front());
  }
  if (chosen) {
    plan.chat = *chosen;
  } else {
    plan.chat.service = command.service == "sms" ? "SMS" : "iMessage";
    plan.chat.guid = plan.chat.service + ";-;" + *command.to;
  }
  return plan;
}

Plan plan_send(sqlite::Database& db, const Command& command) {
  Plan plan;
  if (command.chat_guid) {
    const std::vector<ChatRow> found = chats(db, "WHERE c.guid=?1", *command.chat_guid);
    if (found.size() != 1) throw MessagesFailure{"chat_lookup"};
    plan.chat = found.front();
  } else {
    plan = plan_for_address(db, command);
  }
  if (command.no_sms_fallback && command.service != "sms" && !is_imessage(plan.chat)) {
    throw MessagesFailure{"imessage_service_lookup"};
  }
  if (command.file) {
    struct stat info {};
    if (::stat(command.file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw MessagesFailure{"attachment_lookup"};
    plan.file_size = info.st_size;
  }
  return plan;
}

Plan plan_react(sqlite::Database& db, const Command& command, const Settings& settings) {
  Plan plan;
  const std::vector<ChatRow> found = chats(db, "WHERE c.ROWID=CAST(?1 AS INTEGER)", std::to_string(command.chat_id));
  if (found.size() != 1) throw MessagesFailure{"chat_lookup"};
  plan.chat = found.front();
  if (settings.target) {
    plan.target_guid = *settings.target;
    return plan;
  }
  // Messages reacts to the chat's newest message that is not itself a reaction.
  auto newest = db.prepare(
      "SELECT m.guid FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID "
      "WHERE j.chat_id=?1 AND COALESCE(m.associated_message_type,0)=0 ORDER BY m.date DESC,m.ROWID DESC LIMIT 1");
  newest.bind(1, plan.chat.rowid);
  if (!newest.step()) throw MessagesFailure{"chat_dispatch"};
  plan.target_guid = newest.text(0);
  return plan;
}

Plan plan_for(sqlite::Database& db, const Command& command, const Settings& settings) {
  return command.kind == Command::Kind::react ? plan_react(db, command, settings) : plan_send(db, command);
}

std::int64_t now_apple_ns() {
  using namespace std::chrono;
  const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return since_1970 - kAppleEpochSeconds * 1'000'000'000;
}

std::string fresh_guid() {
  std::random_device random;
  std::array<unsigned, 4> words{};
  for (unsigned& word : words) word = random();
  // Version 4, RFC 4122 variant, in Messages' upper-case form.
  words[1] = (words[1] & 0xFFFF0FFFu) | 0x00004000u;
  words[2] = (words[2] & 0x3FFFFFFFu) | 0x80000000u;
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:04X}{:08X}", words[0], words[1] >> 16, words[1] & 0xFFFF,
                     words[2] >> 16, words[2] & 0xFFFF, words[3]);
}

std::int64_t insert(sqlite::Database& db, const std::string& table, const Json& row) {
  std::string names;
  std::string marks;
  for (const auto& [name, value] : row.items()) {
    names += (names.empty() ? "" : ",") + name;
    marks += marks.empty() ? "?" : ",?";
  }
  auto statement = db.prepare("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")");
  int index = 0;
  for (const auto& [name, value] : row.items()) {
    ++index;
    if (value.is_null()) {
      statement.bind(index, nullptr);
    } else if (value.is_string()) {
      statement.bind(index, value.get<std::string>());
    } else {
      statement.bind(index, value.get<std::int64_t>());
    }
  }
  statement.run();
  return db.last_insert_rowid();
}

// Creates the handle and the direct chat Messages would open for a new address.
void create_chat(sqlite::Database& db, Plan& plan) {
  auto add_handle = db.prepare("INSERT OR IGNORE INTO handle (id,service) VALUES (?1,?2)");
  add_handle.bind(1, plan.identifier).bind(2, plan.chat.service).run();
  auto find_handle = db.prepare("SELECT ROWID FROM handle WHERE id=?1 AND service=?2");
  find_handle.bind(1, plan.identifier).bind(2, plan.chat.service);
  if (!find_handle.step()) throw tidewick::Error("handle vanished");
  plan.chat.handle = find_handle.int64(0);
  find_handle.reset();
  plan.chat.rowid = insert(db, "chat",
                           {{"guid", plan.chat.guid},
                            {"chat_identifier", plan.identifier},
                            {"service_name", plan.chat.service},
                            {"style", 45}});
  insert(db, "chat_handle_join", {{"chat_id", plan.chat.rowid}, {"handle_id", plan.chat.handle}});
}

// The receipt columns of a message in the given state.
Json receipt_columns(const std::string& receipt, std::int64_t date) {
  if (receipt == "delivered") return {{"is_sent", 1}, {"is_delivered", 1}, {"date_delivered", date}};
  if (receipt == "read") {
    return {{"is_sent", 1}, {"is_delivered", 1}, {"date_delivered", date}, {"date_read", date}, {"is_read", 1}};
  }
  if (receipt == "failed") return {{"is_sent", 0}, {"error", kNotDeliveredError}};
  if (receipt == "pending") return {{"is_sent", 0}, {"is_finished", 0}};
  return {{"is_sent", 1}};
}

// One row of the message as Messages records it, joined to its chat, with its attachment.
void write_message(sqlite::Database& db, const Command& command, const Settings& settings, const Plan& plan,
                   const std::string& guid) {
  const std::int64_t date = now_apple_ns();
  Json row = {{"guid", guid},
              {"is_from_me", 1},
              {"is_finished", 1},
              {"date", date},
              {"service", plan.chat.service},
              {"handle_id", plan.chat.handle},
              {"error", 0}};
  const Json state = receipt_columns(settings.receipt.value_or("sent"), date);
  for (const auto& [name, value] : state.items()) row[name] = value;
  if (settings.sender) row["destination_caller_id"] = *settings.sender;
  if (command.kind == Command::Kind::react) {
    for (const auto& [word, type] : kReactions) {
      if (command.reaction == word) row["associated_message_type"] = settings.type.value_or(type);
    }
    row["associated_message_guid"] = "p:0/" + plan.target_guid;
  } else {
    // Messages marks where the attachment sits with U+FFFC.
    const std::string text = (command.file ? "\xEF\xBF\xBC" : "") + command.text.value_or("");
    if (!text.empty()) row["text"] = text;
  }
  const std::int64_t message = insert(db, "message", row);
  insert(db, "chat_message_join", {{"chat_id", plan.chat.rowid}, {"message_id", message}, {"message_date", date}});

  if (command.file) {
    const std::string name = fs::path(*command.file).filename().string();
    const std::string attachment_guid = "at_0_" + guid;
    const std::int64_t attachment =
        insert(db, "attachment",
               {{"guid", attachment_guid},
                {"original_guid", attachment_guid},
                {"filename", fmt::format("~/Library/Messages/Attachments/00/00/{}/{}", attachment_guid, name)},
                {"transfer_name", name},
                {"total_bytes", plan.file_size},
                {"is_outgoing", 1},
                {"transfer_state", 5},
                {"created_date", date / 1'000'000'000}});
    insert(db, "message_attachment_join", {{"message_id", message}, {"attachment_id", attachment}});
  }
}

// Writes the message (and its chat, joins and attachments) in one transaction.
void write_rows(const Command& command, const Settings& settings, const std::string& guid) {
  sqlite::Database db = open_database();
  sqlite::Transaction transaction(db);
  Plan plan = plan_for(db, command, settings);
  if (plan.chat.rowid == 0) create_chat(db, plan);
  for (std::int64_t copy = 0; copy < settings.copies; ++copy) {
    write_message(db, command, settings, plan, copy == 0 ? guid : fresh_guid());
  }
  transaction.commit();
}

// ---- the run ----

void log_arguments(const std::vector<std::string>& args) {
  const auto log = env("SENDHELM_STANDIN_LOG");
  if (!log) return;
  const Json line = {{"args", args}};
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  tidewick::Descriptor fd(::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw tidewick::system_error(errno).context("log " + *log);
  tidewick::write_all(fd.get(), text);
}

void sleep_ms(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string success_reply(const Command& command, const std::string& guid) {
  if (command.kind == Command::Kind::react) {
    return tidewick::compact(
        Json{{"success", true}, {"chat_id", command.chat_id}, {"reaction_type", command.reaction}});
  }
  return tidewick::compact(Json{{"guid", guid}, {"status", "sent"}});
}

// Checks that Messages would take the message, before anything is answered.
void check_plan(const Command& command, const Settings& settings) {
  sqlite::Database db = open_database();
  plan_for(db, command, settings);
}

// A detached process of its own writes the rows after delay_ms, so neither
// the caller's pipes nor its kill of the process group hold it.
void write_rows_later(const Command& command, const Settings& settings, const std::string& guid) {
  const pid_t pid = ::fork();
  if (pid < 0) throw tidewick::system_error(errno).context("fork");
  if (pid > 0) return;
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  sleep_ms(settings.delay_ms);
  try {
    if (settings.receipt != "none") write_rows(command, settings, guid);
  } catch (...) {
    _exit(1);
  }
  _exit(0);
}

// Answers at once and writes the rows later.
int send_late(const Command& command, const Settings& settings, const std::string& guid) {
  check_plan(command, settings);
  std::cout << success_reply(command, guid) << std::endl;
  write_rows_later(command, settings, guid);
  return 0;
}

int run(const std::vector<std::string>& args) {
  const Settings settings = load_settings();
  const Command command = parse_command(args);
  const std::string guid = settings.guid.value_or(fresh_guid());
  const bool rows = settings.receipt != "none";
  const std::string& mode = settings.mode;

  if (mode == "fail" || mode == "signal") {
    if (settings.receipt && rows) {
      if (settings.delay_ms > 0) {
        write_rows_later(command, settings, guid);
      } else {
        write_rows(command, settings, guid);
      }
    }
    if (mode == "signal") {
      const int number = static_cast<int>(settings.signal_number);
      std::signal(number, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, number);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      std::raise(number);
      throw tidewick::Error(fmt::format("signal {} did not end the stand-in", number));
    }
    std::cerr << settings.stderr_text << std::flush;
    return static_cast<int>(settings.exit_code);
  }
  if (mode == "late") return send_late(command, settings, guid);
  if (mode == "hang") {
    check_plan(command, settings);
    sleep_ms(settings.delay_ms);
    if (rows) write_rows(command, settings, guid);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    throw tidewick::Error("the hang ended without a kill");
  }
  if (mode == "sent") sleep_ms(settings.delay_ms);
  if (rows) {
    write_rows(command, settings, guid);
  } else {
    check_plan(command, settings);
  }
  std::cout << (mode == "reply" ? settings.reply : success_reply(command, guid) + "\n") << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    log_arguments(args);
    return run(args);
  } catch (const Usage& usage) {
    std::cerr << "usage: send (--chat-guid G | --to ADDR) --service (imessage|sms|auto) --json [--no-sms-fallback] "
                 "[--text T] [--file PATH] | send --chat-guid G --text T --no-sms-fallback --json | "
                 "react --chat-id N --reaction WORD --json ("
              << usage.why << ")\n";
    return kUsageExit;
  } catch (const MessagesFailure& failure) {
    return report(failure);
  } catch (const std::exception& error) {
    std::cerr << "tidewick-sendhelm-standin: " << error.what() << "\n";
    return kSetupExit;
  }
}
