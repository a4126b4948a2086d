// The voice component's manifest and the checks installation makes on it:
// the component folder named from its digest, every listed path made safe,
// every model download held to the pinned sources.
#include "agent/src/transcription/transcription.hpp"
#include "agent/src/transcription/transcription_internal.hpp"
#include "common/error.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

template <class F>
void checking(F&& check) {
  try {
    check();
  } catch (const tidewick::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  transcription::Manifest manifest;
  try {
    manifest = transcription::Manifest::parse(fuzz::text(data, size));
  } catch (const tidewick::Error&) {
    return 0;
  }
  checking([&] { (void)transcription::component_of(manifest); });
  for (const auto& file : manifest.files) {
    checking([&] {
      const std::filesystem::path path = transcription::safe_path(file.first);
      fuzz::check(path.is_relative(), "a safe path is relative");
    });
  }
  for (const auto& download : manifest.downloads) {
    checking([&] { (void)transcription::safe_path(download.first); });
    checking([&] {
      if (const auto url = transcription::pinned_model_url(download.second.url)) {
        fuzz::check(url->starts_with(std::string(transcription::model_hub()) + "/"), "a pinned URL is on the hub");
      }
    });
  }
  return 0;
}
