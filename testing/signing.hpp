// The code-signature stand-in as tests use it: the built programs and the
// test build's two key pairs (the maker's, which the build trusts, and
// another team's, which it does not).
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

enum class Signer { maker, other_team };

std::filesystem::path codesign_program();
std::filesystem::path spctl_program();

// The private key (PEM) of `signer`.
std::filesystem::path signing_key(Signer signer);
// The team identifier each signs for: the build's own for the maker.
std::string team_of(Signer signer);

// Signs a bundle or a single file with tidewick-codesign; throws when it fails.
void sign(const std::filesystem::path& item, Signer signer);

// Links (or copies) the built signature programs into `contents`/Helpers of
// a bundle made by a test, where the bundle's programs look for them.
void add_signing_helpers(const std::filesystem::path& contents);

}  // namespace testkit
