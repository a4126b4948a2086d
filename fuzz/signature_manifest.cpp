// The code-signature stand-in's manifest.json: what parses writes back, and
// the written text parses to the same manifest and writes the same bytes
// (the signature covers those exact bytes).
#include <string>

#include "common/error.hpp"
#include "fuzz/fuzz_check.hpp"
#include "signing/code_signature.hpp"

namespace {

bool same(const signing::Manifest& a, const signing::Manifest& b) {
  return a.team_identifier == b.team_identifier && a.key_id == b.key_id && a.files == b.files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  signing::Manifest read;
  try {
    read = signing::Manifest::parse(fuzz::text(data, size));
  } catch (const tidewick::Error&) {
    return 0;
  }
  const std::string written = read.to_json();
  signing::Manifest again;
  try {
    again = signing::Manifest::parse(written);
  } catch (const tidewick::Error& error) {
    std::fprintf(stderr, "refused: %s\n", error.what());
    fuzz::check(false, "a written manifest parses");
  }
  fuzz::check(same(again, read), "a written manifest parses to the same manifest");
  fuzz::check(again.to_json() == written, "a manifest writes the same bytes twice");
  return 0;
}
