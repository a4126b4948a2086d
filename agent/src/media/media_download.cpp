// Outbound media: public https files fetched for the send helper, with every
// address checked and the connection held to the checked addresses.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/src/media/media.hpp"
#include "agent/src/platform.hpp"
#include "agent/src/transport.hpp"
#include "agent/src/url.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace media {

using namespace std::chrono_literals;
using tidewick::Error;
using tidewick::TemporaryFile;

// ---- addresses ----

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string input(text);
  IpAddress address;
  if (::inet_pton(AF_INET, input.c_str(), address.bytes.data()) == 1) return address;
  address = IpAddress{true, {}};
  if (::inet_pton(AF_INET6, input.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

namespace {

struct Block {
  std::uint32_t base;
  int bits;
};

// IPv4 blocks that are never contacted: this network, private, shared
// (carrier-grade NAT), loopback, link-local, protocol assignments,
// documentation, benchmarking, and everything from multicast up.
constexpr Block kRefusedV4[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
    {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
    {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
};

bool safe_v4(const std::uint8_t* b) {
  const std::uint32_t value =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  return std::none_of(std::begin(kRefusedV4), std::end(kRefusedV4), [value](const Block& block) {
    return (value >> (32 - block.bits)) == (block.base >> (32 - block.bits));
  });
}

}  // namespace

bool safe_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return safe_v4(b.data());
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(b.begin(), b.begin() + 12, std::begin(kMappedPrefix))) return safe_v4(b.data() + 12);
  const bool global_unicast = (b[0] & 0xE0) == 0x20;  // 2000::/3
  const bool documentation = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8;
  return global_unicast && !documentation;
}

std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc == EAI_SYSTEM) throw tidewick::system_error(errno);
  if (rc != 0) throw Error(::gai_strerror(rc));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      address.v6 = true;
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  return addresses;
}

namespace {

constexpr int kMostRequests = 5;
constexpr auto kLookupLimit = 5s;
constexpr auto kStopCheckEvery = 50ms;
constexpr long kRequestLimitMs = 20'000;
constexpr const char* kHeaderNotText = "Media reply header is not visible ASCII";

// ---- media types ----

bool bytes_at(std::string_view data, std::size_t offset, std::string_view expected) {
  return data.size() >= offset + expected.size() && data.substr(offset, expected.size()) == expected;
}
bool jpeg(std::string_view d) { return bytes_at(d, 0, "\xFF\xD8\xFF"); }
bool png(std::string_view d) { return bytes_at(d, 0, std::string_view("\x89PNG\r\n\x1A\n", 8)); }
bool gif(std::string_view d) { return bytes_at(d, 0, "GIF87a") || bytes_at(d, 0, "GIF89a"); }
bool webp(std::string_view d) { return d.size() >= 12 && bytes_at(d, 0, "RIFF") && bytes_at(d, 8, "WEBP"); }
bool iso_media(std::string_view d) { return d.size() >= 12 && bytes_at(d, 4, "ftyp"); }
bool mp3(std::string_view d) {
  return bytes_at(d, 0, "ID3") ||
         (d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) >= 0xE0);
}
bool wave(std::string_view d) { return d.size() >= 12 && bytes_at(d, 0, "RIFF") && bytes_at(d, 8, "WAVE"); }
bool pdf(std::string_view d) { return bytes_at(d, 0, "%PDF-"); }

struct MediaType {
  std::string_view type;
  std::string_view extension;
  bool (*matches)(std::string_view);
};

constexpr MediaType kMediaTypes[] = {
    {"image/jpeg", ".jpg", jpeg},     {"image/png", ".png", png},         {"image/gif", ".gif", gif},
    {"image/webp", ".webp", webp},    {"image/heic", ".heic", iso_media}, {"image/heif", ".heif", iso_media},
    {"audio/mpeg", ".mp3", mp3},      {"audio/mp4", ".m4a", iso_media},   {"audio/x-m4a", ".m4a", iso_media},
    {"audio/wav", ".wav", wave},      {"audio/x-wav", ".wav", wave},      {"video/mp4", ".mp4", iso_media},
    {"application/pdf", ".pdf", pdf},
};

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
}

// ---- one hop ----

struct Endpoint {
  std::string host;  // as libcurl normalised it, so the pinned entry matches its own lookup key
  std::uint16_t port = 443;
};

Endpoint checked_endpoint(CURLU* target, bool fragment) {
  const auto user = url::part(target, CURLUPART_USER);
  if (url::part(target, CURLUPART_SCHEME) != "https" || (user && !user->empty()) ||
      url::part(target, CURLUPART_PASSWORD) || fragment || url::part(target, CURLUPART_FRAGMENT)) {
    throw Error("Invalid media URL");
  }
  Endpoint endpoint;
  endpoint.host = url::part(target, CURLUPART_HOST).value_or("");
  if (const auto port = url::part(target, CURLUPART_PORT)) {
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), endpoint.port);
    if (error != std::errc() || end != port->data() + port->size()) throw Error("Invalid media URL");
  }
  return endpoint;
}

// The lookup cannot be interrupted, so it runs on a thread of its own; past
// the limit it is left to finish alone and its answer is dropped.
std::vector<IpAddress> lookup(const Resolve& resolve, const Endpoint& endpoint) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::vector<IpAddress> addresses;
    std::exception_ptr failure;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, resolve, endpoint] {
      std::vector<IpAddress> addresses;
      std::exception_ptr failure;
      try {
        addresses = resolve(endpoint.host, endpoint.port);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(pending->mutex);
      pending->addresses = std::move(addresses);
      pending->failure = failure;
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    throw tidewick::system_error(error.code().value());
  }
  // Waited in short steps, so a stop of the run is seen soon.
  const auto deadline = std::chrono::steady_clock::now() + kLookupLimit;
  std::unique_lock lock(pending->mutex);
  while (!pending->finished.wait_for(lock, kStopCheckEvery, [&] { return pending->done; })) {
    if (platform::stop_requested()) throw Error("Media DNS lookup interrupted by a stop");
    if (std::chrono::steady_clock::now() >= deadline) throw Error("Media DNS lookup timed out");
  }
  if (pending->failure) std::rethrow_exception(pending->failure);
  return std::move(pending->addresses);
}

// The addresses of the endpoint, every one of them public.
std::vector<IpAddress> checked_addresses(const Resolve& resolve, const Endpoint& endpoint) {
  std::vector<IpAddress> addresses;
  if (const auto literal = IpAddress::parse(endpoint.host); literal && !literal->v6) {
    addresses.push_back(*literal);
  } else {
    addresses = lookup(resolve, endpoint);
  }
  if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(), safe_ip)) {
    throw Error("Private media address rejected");
  }
  return addresses;
}

// What one request's head told. The header hook fills it; whatever it
// throws ends the transfer and is raised once libcurl has returned.
struct Hop {
  long status = 0;
  bool head_done = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  const MediaType* type = nullptr;
  std::optional<TemporaryFile> file;
  std::uint64_t received = 0;
};

std::optional<std::string> header(const Hop& hop, std::string_view name) {
  for (const auto& [key, value] : hop.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A 2xx head: the type must be one we send and the declared length within
// the cap before the file is made.
void accept_head(Hop& hop, const transport::Handle& handle) {
  const auto content_type = header(hop, "content-type");
  if (!content_type) throw Error("Attachment type unavailable");
  if (!visible_ascii(*content_type)) throw Error(kHeaderNotText);
  const std::string_view essence = std::string_view(*content_type).substr(0, content_type->find(';'));
  for (const MediaType& type : kMediaTypes) {
    if (type.type == essence) hop.type = &type;
  }
  if (hop.type == nullptr) throw Error("Unsupported outbound media");
  if (handle.declared_length() > static_cast<std::int64_t>(kLargestDownload)) throw Error("Attachment too large");
  hop.file = TemporaryFile::create("Tidewick-", hop.type->extension);
}

// One header line; false stops the transfer.
bool take_header(Hop& hop, const transport::Handle& handle, transport::Body& body, std::string_view line) {
  if (hop.head_done) return true;  // trailers after a chunked body
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();  // a new reply after an interim one
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    const long status = handle.status();
    if (status < 200) return true;  // interim; the real reply follows
    hop.status = status;
    hop.head_done = true;
    if (status > 299) return false;  // a redirect or a failure: the body is not wanted
    accept_head(hop, handle);
    body.write_to(hop.file->fd());
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  hop.headers.emplace_back(tidewick::ascii_lower(line.substr(0, colon)), std::string(value));
  return true;
}

// Connections are opened only to the addresses that were checked, whatever
// libcurl was told or found by itself.
bool pinned(const std::vector<IpAddress>& addresses, int family, const sockaddr& address, std::size_t length) {
  IpAddress peer;
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    std::memcpy(peer.bytes.data(), &in.sin_addr, 4);
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    peer.v6 = true;
    std::memcpy(peer.bytes.data(), &in6.sin6_addr, 16);
  } else {
    return false;
  }
  return std::find(addresses.begin(), addresses.end(), peer) != addresses.end();
}

// "host:port:address,address", IPv6 addresses in brackets.
std::string pinned_entry(const Endpoint& endpoint, const std::vector<IpAddress>& addresses) {
  std::string entry = fmt::format("{}:{}:", endpoint.host, endpoint.port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const std::string text = addresses[i].text();
    entry += addresses[i].v6 ? fmt::format("[{}]", text) : text;
  }
  return entry;
}

// One GET on a client of its own, connected only to `addresses`. Returns the
// reply of a 3xx or other non-2xx status with its head alone, a 2xx with its
// body in the temporary file; throws on a transport failure or a refused reply.
Hop fetch(CURLU* target, const Endpoint& endpoint, const std::vector<IpAddress>& addresses) {
  transport::Handle handle(transport::Roots::server);
  Hop hop;
  transport::Body body(kLargestDownload, -1);  // the file is made once the head is accepted

  handle.url(target);
  handle.follow_redirects(false);
  // A proxy would look the name up itself, past every check made here.
  handle.no_proxy();
  handle.resolve(pinned_entry(endpoint, addresses));
  handle.open_sockets([&addresses](int family, const sockaddr& address, std::size_t length) {
    return pinned(addresses, family, address, length);
  });
  handle.time_limit(kRequestLimitMs);
  handle.method("GET");
  handle.on_header([&](std::string_view line) { return take_header(hop, handle, body, line); });

  const transport::Result result = handle.perform(body);
  if (!hop.head_done) throw handle.error(result.ok() ? transport::Result{CURLE_WEIRD_SERVER_REPLY} : result);
  if (hop.status < 200 || hop.status > 299) return hop;
  if (body.over_limit()) throw Error("Attachment too large");
  if (!result.ok()) throw handle.error(result);
  hop.received = body.size();
  return hop;
}

// The whole body is on disk: it must be there and begin as its type says.
TemporaryFile checked_file(Hop& hop) {
  if (hop.received == 0) throw Error("Attachment is empty");
  TemporaryFile file = std::move(*hop.file);
  file.close();
  const std::string data = tidewick::read_file(file.path());
  if (data.empty() || data.size() > kLargestDownload) throw Error("Invalid attachment size");
  if (!hop.type->matches(data)) throw Error("Attachment content does not match its type");
  return file;
}

}  // namespace

TemporaryFile download_attachment(std::string_view text, const Resolve& resolve) {
  const url::Handle target = url::parse_handle(text);
  bool fragment = text.find('#') != std::string_view::npos;  // libcurl drops an empty one
  for (int requests = 0;; ++requests) {
    if (requests == kMostRequests) throw Error("Too many media redirects");
    const Endpoint endpoint = checked_endpoint(target.get(), fragment);
    const std::vector<IpAddress> addresses = checked_addresses(resolve, endpoint);
    Hop hop = fetch(target.get(), endpoint, addresses);
    if (hop.status >= 300 && hop.status <= 399) {
      const auto location = header(hop, "location");
      if (!location) throw Error("Media redirect unavailable");
      if (!visible_ascii(*location)) throw Error(kHeaderNotText);
      url::resolve(target.get(), *location);
      fragment = location->find('#') != std::string::npos;
      continue;
    }
    if (hop.status < 200 || hop.status > 299) throw Error("Attachment download failed");
    return checked_file(hop);
  }
}

}  // namespace media
