// Attachments: staging them for upload, delivery and outbound downloads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/media_attachment.hpp"
#include "common/temporary.hpp"

namespace api {
class Api;
}

namespace messages {
class Messages;
struct Message;
}  // namespace messages

namespace media {

// ---- staging the attachments of a message ----

inline constexpr std::uintmax_t kSmallestSource = 32;
inline constexpr std::uintmax_t kLargestSource = 24 * 1024 * 1024;
inline constexpr std::uintmax_t kLargestStaged = 5 * 1024 * 1024;

// Looks up the attachments of the message `guid` (at most five rows, stickers
// skipped), checks their sizes and types and converts voice memos and
// QuickTime or oversized videos. One bad attachment fails the whole message.
std::vector<Attachment> attachments(messages::Messages& reader, const std::string& guid);

// ---- delivery of a message to the cloud ----

// The label that stands for a message without text, from its staged attachments:
// "Video", "Voice message", "Photo", or empty without attachments.
std::string body_label(const std::vector<Attachment>& staged);

// Hands one message to the cloud's conversation sync: stages its attachments,
// uploads each of them, then posts the message with `routing` ("approved" or
// "auto"). Nothing is retried; the staged temporary files are gone afterwards.
void deliver(api::Api& client, messages::Messages& reader, const messages::Message& message,
             const std::string& routing);

// ---- outbound media download ----

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four

  // Numeric text: dotted IPv4, or IPv6 without brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// True when the address is public: not private, local, shared, documentation,
// benchmarking, multicast or reserved. IPv4-mapped IPv6 addresses are judged
// as IPv4; other IPv6 addresses must be global unicast outside documentation.
bool safe_ip(const IpAddress& address);

// A name lookup: every address of `host` for a TCP connection to `port`.
using Resolve = std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo).
std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port);

inline constexpr std::uintmax_t kLargestDownload = 5 * 1024 * 1024;

// Fetches a public https URL into a temporary file "Tidewick-XXXXXX.ext" of
// its media type. Each hop is resolved with `resolve` within 5 s, refused
// unless every address passes safe_ip, and connected only to those addresses;
// redirects are followed here (at most 4), the size is capped while reading
// and the first bytes must match the declared type. No proxy, no credentials.
tidewick::TemporaryFile download_attachment(std::string_view url, const Resolve& resolve = system_resolve);

}  // namespace media
