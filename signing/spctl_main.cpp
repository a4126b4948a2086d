// tidewick-spctl: the platform's approval of a program, on the signature
// stand-in: an item is accepted only when it verifies and is signed by one of
// the maker's own keys built into this program.
//   tidewick-spctl --assess --type execute [--verbose[=N]] PATH
#include <optional>
#include <string>
#include <vector>

#include "signing/code_signature.hpp"
#include "signing/maker_keys.hpp"
#include "signing/tool.hpp"

namespace {

using signing::report;

// spctl's own status for an assessment that rejects.
constexpr int kRejected = 3;

constexpr std::string_view kUsageText = "usage: tidewick-spctl --assess --type execute [--verbose[=N]] PATH\n";

struct CommandLine {
  int verbose = 0;
  std::string path;
};

std::optional<CommandLine> parse(const std::vector<std::string>& args) {
  CommandLine line;
  bool assess = false;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--assess" || arg == "-a") {
      assess = true;
    } else if (arg == "--type" || arg == "-t") {
      // Only programs are assessed here.
      if (i + 1 >= args.size() || args[++i] != "execute") return std::nullopt;
    } else if (arg == "-v") {
      line.verbose = 1;
    } else if (signing::verbosity(arg, line.verbose)) {
    } else if (arg.starts_with("-")) {
      return std::nullopt;
    } else {
      paths.push_back(arg);
    }
  }
  if (!assess || paths.size() != 1) return std::nullopt;
  line.path = paths.front();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<CommandLine> line = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!line) {
    report(kUsageText);
    return signing::kUsage;
  }
  try {
    signing::verify(line->path, signing::maker_keys(), signing::maker_team());
  } catch (const std::exception& error) {
    report(line->path + ": rejected\nsource=" + error.what() + "\n");
    return kRejected;
  }
  if (line->verbose > 0) report(line->path + ": accepted\nsource=Tidewick maker key\n");
  return 0;
}
