/*
 * Runs the test build's signing programs: sign calls the codesign program with the signer's key
 * file and team identifier and throws with its error output on a nonzero exit, and
 * add_signing_helpers puts both programs into a bundle's Helpers directory.
 */
#include "testing/signing.hpp"

#include <stdexcept>

#include "testing/process.hpp"

namespace testkit {

namespace fs = std::filesystem;

fs::path codesign_program() { return TESTKIT_CODESIGN; }

fs::path spctl_program() { return TESTKIT_SPCTL; }

fs::path signing_key(Signer signer) {
  // Any signer other than maker gets other.key.
  return fs::path(TESTKIT_SIGNING_DIR) / (signer == Signer::maker ? "maker.key" : "other.key");
}

std::string team_of(Signer signer) { return signer == Signer::maker ? TESTKIT_MAKER_TEAM : "OTHERTEAM1"; }

void sign(const fs::path& item, Signer signer) {
  const RunResult result = run_program(
      codesign_program(), {"--sign", signing_key(signer).string(), "--team", team_of(signer), item.string()});
  if (result.exit_status != 0) throw std::runtime_error("signing " + item.string() + " failed: " + result.err);
}

void add_signing_helpers(const fs::path& contents) {
  fs::create_directories(contents / "Helpers");
  for (const fs::path& program : {codesign_program(), spctl_program()}) {
    const fs::path place = contents / "Helpers" / program.filename();
    std::error_code failure;
    fs::create_hard_link(program, place, failure);
    // The hard link fails across filesystems or when place already exists; the overwriting copy
    // then makes a repeated call succeed.
    if (failure) fs::copy_file(program, place, fs::copy_options::overwrite_existing);
  }
}

}  // namespace testkit
