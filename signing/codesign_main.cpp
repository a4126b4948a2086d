// tidewick-codesign: codesign's verify, display and sign on the signature
// stand-in, with codesign's command lines.
//   tidewick-codesign --verify [--deep] [--strict] [--verbose[=N]] PATH
//   tidewick-codesign -dv [--verbose=N] PATH      (also -d, --display)
//   tidewick-codesign --sign KEY.pem --team TEAMID PATH
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "signing/code_signature.hpp"
#include "signing/maker_keys.hpp"
#include "signing/tool.hpp"

namespace {

using signing::kFailed;
using signing::kUsage;
using signing::report;

constexpr std::string_view kUsageText =
    "usage: tidewick-codesign --verify [--deep] [--strict] [--verbose[=N]] PATH\n"
    "       tidewick-codesign -dv [--verbose=N] PATH\n"
    "       tidewick-codesign --sign KEY.pem --team TEAMID PATH\n";

enum class Action { verify, display, sign };

// Filled in by parse. key and team are set only when signing, and path holds the single argument
// that is not an option.
struct CommandLine {
  std::optional<Action> action;
  int verbose = 0;
  std::string key;
  std::string team;
  std::string path;
};

// Repeating the same action is allowed. A second, different action, e.g. --verify with -dv, makes
// the whole line a usage error.
bool set_action(CommandLine& line, Action action) {
  if (line.action && *line.action != action) return false;
  line.action = action;
  return true;
}

std::optional<CommandLine> parse(const std::vector<std::string>& args) {
  CommandLine line;
  std::vector<std::string> paths;
  // --sign and --team take the next argument only when one exists. Otherwise they fall through to
  // the "-" test and are refused.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--verify" || arg == "-v") {
      if (!set_action(line, Action::verify)) return std::nullopt;
    } else if (arg == "-d" || arg == "--display") {
      if (!set_action(line, Action::display)) return std::nullopt;
    } else if (arg == "-dv") {
      if (!set_action(line, Action::display)) return std::nullopt;
      // -dv means display with at least verbosity 1; a larger value from an earlier --verbose is
      // kept.
      line.verbose = std::max(line.verbose, 1);
    } else if ((arg == "--sign" || arg == "-s") && has_value) {
      if (!set_action(line, Action::sign)) return std::nullopt;
      line.key = args[++i];
    } else if (arg == "--team" && has_value) {
      line.team = args[++i];
    } else if (arg == "--deep" || arg == "--strict") {
      // Every check is deep and strict already.
    } else if (signing::verbosity(arg, line.verbose)) {
    } else if (arg.starts_with("-")) {
      return std::nullopt;
    } else {
      paths.push_back(arg);
    }
  }
  if (!line.action || paths.size() != 1) return std::nullopt;
  // A team is required exactly when signing, so both --sign without --team and --verify with
  // --team are usage errors.
  if ((*line.action == Action::sign) != !line.team.empty()) return std::nullopt;
  line.path = paths.front();
  return line;
}

int verify(const CommandLine& line) {
  // Trusts only the built-in maker keys and team; the success lines appear only at a verbosity
  // above zero.
  signing::verify(line.path, signing::maker_keys(), signing::maker_team());
  if (line.verbose > 0) {
    report(line.path + ": valid on disk\n" + line.path + ": satisfies its Designated Requirement\n");
  }
  return 0;
}

int display(const CommandLine& line) {
  // Reads the record without verifying it, so details appear for any well-formed record, whoever
  // signed it and whatever has changed since.
  const signing::Item item = signing::locate(line.path);
  const signing::Record record = signing::read_record(item);
  report("Identifier=" + signing::identifier(item) + "\nAuthority=Ed25519 key " + record.manifest.key_id +
         "\nTeamIdentifier=" + record.manifest.team_identifier + "\n");
  return 0;
}

int sign(const CommandLine& line) {
  std::string pem;
  try {
    pem = tidewick::read_regular_file(line.key, 64 * 1024);
  } catch (const std::exception& error) {
    // The key file's path goes ahead of a read error, and main then puts the item path ahead of
    // the whole message.
    throw std::runtime_error(line.key + ": " + error.what());
  }
  const signing::Key key = signing::Key::private_from_pem(pem);
  signing::sign(line.path, key, line.team);
  report(line.path + ": signed by key " + key.id() + " for team " + line.team + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<CommandLine> line = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!line) {
    report(kUsageText);
    return kUsage;
  }
  // Every case returns, so only a caught exception, reported as "PATH: message", reaches the
  // failure status.
  try {
    switch (*line->action) {
      case Action::verify:
        return verify(*line);
      case Action::display:
        return display(*line);
      case Action::sign:
        return sign(*line);
    }
  } catch (const std::exception& error) {
    report(line->path + ": " + error.what() + "\n");
  }
  return kFailed;
}
