// Handle normalisation, the URL checks (the service URL of `configure`, the
// media download's URL, its redirects and literal addresses, the pinned model
// sources) and the component path check.
#include <algorithm>
#include <cstdio>
#include <string>

#include "agent/src/api.hpp"
#include "agent/src/media/media.hpp"
#include "agent/src/messages/messages.hpp"
#include "agent/src/transcription/transcription.hpp"
#include "agent/src/transcription/transcription_internal.hpp"
#include "agent/src/url.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// True only for a non-empty run of ASCII digits, so a lone "+" never counts as a phone number.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void handle(std::string_view raw) {
  if (const auto normalised = messages::handle(raw)) {
    // A normalised handle must be "+" followed by digits only, or else contain "@"; anything else
    // aborts.
    const bool phone = normalised->starts_with('+') && digits(std::string_view(*normalised).substr(1));
    fuzz::check(phone || normalised->find('@') != std::string::npos, "a handle is a number or an address");
    // Only raw input that is valid UTF-8 must normalise to valid UTF-8; invalid input may come out
    // either way.
    fuzz::check(!tidewick::valid_utf8(raw) || tidewick::valid_utf8(*normalised), "a handle of text is text");
  }
  // Whenever the e-mail reader accepts the input, the general reader must give the same value for
  // it.
  if (const auto address = messages::email_handle(raw)) {
    fuzz::check(messages::handle(raw) == address, "an e-mail handle is the handle");
  }
}

// `configure`: the base itself, then the base as one request URL.
void service_url(std::string_view base) {
  // Bases whose scheme is not https are skipped, so only https bases get joined with the request
  // path.
  if (url::parse(base).scheme != "https") return;
  (void)url::parse(api::service_url(base, "/v1/devices"));
}

// The media download's checks of one hop, then one redirect after the first line.
void media_url(std::string_view input) {
  // With no newline, `line` is npos, so substr takes the whole input and the loop stops after one
  // hop.
  const std::size_t line = input.find('\n');
  const url::Handle target = url::parse_handle(input.substr(0, line));
  // At most two hops: the first URL, then the same handle after resolving the second line onto it
  // in place.
  for (int hop = 0; hop < 2; ++hop) {
    (void)url::part(target.get(), CURLUPART_SCHEME);
    (void)url::part(target.get(), CURLUPART_USER);
    (void)url::part(target.get(), CURLUPART_PASSWORD);
    (void)url::part(target.get(), CURLUPART_FRAGMENT);
    (void)url::part(target.get(), CURLUPART_PORT);
    const std::string host = url::part(target.get(), CURLUPART_HOST).value_or("");
    // Only hosts that parse as literal addresses are checked, and each must parse back equal from
    // its own text.
    if (const auto address = media::IpAddress::parse(host)) {
      (void)media::safe_ip(*address);
      fuzz::check(media::IpAddress::parse(address->text()) == address, "an address reads back from its text");
    }
    (void)url::part(target.get(), CURLUPART_URL);
    if (hop == 1 || line == std::string_view::npos) break;
    url::resolve(target.get(), input.substr(line + 1));
  }
}

void model_source(std::string_view text) {
  if (const auto pinned = transcription::pinned_model_url(text)) {
    // Only the path can climb; "/../" in a query or fragment is data.
    const url::Handle handle = url::parse_handle(*pinned);
    // The path is URL-decoded, so an encoded dot segment counts as a climb.
    const std::string path = url::part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("");
    // Prints the pinned URL before the check aborts, so the failing URL shows in the log.
    if (path.find("/../") != std::string::npos || path.ends_with("/..")) std::fprintf(stderr, "%s\n", pinned->c_str());
    fuzz::check(path.find("/../") == std::string::npos && !path.ends_with("/.."), "a pinned URL does not climb");
  }
}

void component_path(std::string_view text) {
  // Every returned path must be relative and non-empty and hold no "." or ".." part; "a/../b"
  // would fail.
  const std::filesystem::path path = transcription::safe_path(text);
  fuzz::check(path.is_relative() && !path.empty(), "a safe path is relative");
  for (const auto& part : path) fuzz::check(part != ".." && part != ".", "a safe path does not climb");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  try {
    // The first byte mod 6 picks the reader; byte 0x07 gives 1, the service URL, and a remainder
    // of 5 goes to the address check alone.
    switch (fuzz::pick(input, 6)) {
      case 0:
        handle(input);
        break;
      case 1:
        service_url(input);
        break;
      case 2:
        media_url(input);
        break;
      case 3:
        model_source(input);
        break;
      case 4:
        component_path(input);
        break;
      default:
        if (const auto address = media::IpAddress::parse(input)) (void)media::safe_ip(*address);
        break;
    }
  } catch (const tidewick::Error&) {
  }
  return 0;
}
