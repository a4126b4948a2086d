// Outbound media downloads. Every download runs inside a network namespace of
// the test's own, against a local HTTPS server on addresses the address check
// accepts; names are answered by a fake resolver, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/src/curl_library.hpp"
#include "agent/src/media/media.hpp"
#include "agent/src/platform.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "testing/checks.hpp"
#include "testing/media_server.hpp"
#include "testing/private_network.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using media::IpAddress;
using testkit::RawReply;

using testkit::message_of;

namespace {

constexpr std::size_t kLimit = 5 * 1024 * 1024;

// Answers for names, one list of addresses per lookup in turn (the last one
// repeats); unknown names fail the lookup. Counts lookups per name.
class FakeDns {
 public:
  void answer(const std::string& host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers[host] = std::move(answers);
    state_->lookups[host] = 0;
  }

  int lookups(const std::string& host) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->lookups.find(host);
    return found == state_->lookups.end() ? 0 : found->second;
  }

  int total_lookups() const {
    std::lock_guard lock(state_->mutex);
    int total = 0;
    for (const auto& [host, count] : state_->lookups) total += count;
    return total;
  }

  media::Resolve resolver() const {
    return [state = state_](const std::string& host, std::uint16_t) {
      std::lock_guard lock(state->mutex);
      ++state->lookups[host];
      const auto found = state->answers.find(host);
      if (found == state->answers.end()) throw tidewick::Error("Name or service not known");
      const auto& answers = found->second;
      const auto& texts = answers[std::min<std::size_t>(state->lookups[host], answers.size()) - 1];
      std::vector<IpAddress> addresses;
      for (const std::string& text : texts) addresses.push_back(*IpAddress::parse(text));
      return addresses;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    std::map<std::string, int> lookups;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string png_bytes() { return std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16); }
std::string jpeg_bytes() { return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11); }

// The download fixture: a private network with a media server on a public-
// looking address, "media.test" resolving to it, and a temporary directory
// of the test's own.
class Download : public ::testing::Test {
 protected:
  // Runs `work` inside the private network, with the server up.
  void online(const std::function<void(testkit::MediaServer&)>& work) {
    testkit::in_private_network([&] {
      testkit::MediaServer server(testkit::kPublicV4);
      dns_.answer("media.test", {{testkit::kPublicV4}});
      work(server);
    });
  }

  static std::string url(const testkit::MediaServer& server, const std::string& target) {
    return "https://media.test:" + std::to_string(server.port()) + target;
  }

  tidewick::TemporaryFile fetch(const std::string& address) {
    return media::download_attachment(address, dns_.resolver());
  }

  std::string error_fetching(const std::string& address) {
    return message_of([&] { fetch(address); });
  }

  // The downloads' files left in the temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      if (entry.path().filename().string().starts_with("Tidewick-")) names.push_back(entry.path().filename());
    }
    return names;
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
  FakeDns dns_;
};

}  // namespace

TEST(SafeIp, EdgesOfEveryRange) {
  struct Case {
    std::string address;
    bool safe;
  };
  const std::vector<Case> cases = {
      // IPv4: the first and last address of each refused block and the neighbours outside it
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.0", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.1.255", true},
      {"192.0.2.0", false},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.99.255", true},
      {"198.51.100.0", false},
      {"198.51.100.255", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.0", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"239.255.255.255", false},
      {"240.0.0.0", false},
      {"255.255.255.255", false},
      // IPv4-mapped IPv6 is judged as IPv4
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:100.128.0.1", true},
      {"::ffff:8.8.8.8", true},
      // other IPv6: global unicast outside documentation only
      {"::", false},
      {"::1", false},
      {"::8.8.8.8", false},         // IPv4-compatible
      {"::ffff:0:8.8.8.8", false},  // IPv4-translated is not the mapped form
      {"64:ff9b::808:808", false},  // NAT64
      {"fe80::1", false},
      {"fc00::1", false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"ff02::1", false},
      {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2000::", true},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::", false},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db9::", true},
      {"2a00:1450::1", true},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"4000::", false},
  };
  for (const Case& c : cases) {
    const auto address = IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(media::safe_ip(*address), c.safe) << c.address;
  }
  EXPECT_EQ(IpAddress::parse("2001:DB8::1")->text(), "2001:db8::1");
  for (const char* text : {"[::1]", "1.2.3", "media.test", ""}) EXPECT_FALSE(IpAddress::parse(text)) << text;
}

TEST_F(Download, UrlsRefusedBeforeAnyLookup) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://media.test/a.jpg", "Invalid media URL"},
      {"ftp://media.test/a.jpg", "Invalid media URL"},
      {"https://user@media.test/a.jpg", "Invalid media URL"},
      {"https://user:secret@media.test/a.jpg", "Invalid media URL"},
      {"https://:secret@media.test/a.jpg", "Invalid media URL"},
      {"https://media.test/a.jpg#", "Invalid media URL"},
      {"https://media.test/a.jpg#top", "Invalid media URL"},
      {"https://[x/a.jpg", curl_library::get().url_strerror(CURLUE_BAD_IPV6)},
      {"https://127.0.0.1/a.jpg", "Private media address rejected"},
      {"https://10.1.2.3/a.jpg", "Private media address rejected"},
      {"https://100.64.0.1/a.jpg", "Private media address rejected"},
      {"https://169.254.169.254/latest/meta-data", "Private media address rejected"},
      {"https://192.168.1.1/a.jpg", "Private media address rejected"},
      {"https://0x7f.1/a.jpg", "Private media address rejected"},  // written oddly, still loopback
  };
  testkit::in_private_network([&] {
    for (const Case& c : cases) EXPECT_EQ(error_fetching(c.url), c.error) << c.url;
  });
  EXPECT_EQ(dns_.total_lookups(), 0);
}

TEST_F(Download, EveryAddressOfANameMustBePublic) {
  testkit::in_private_network([&] {
    dns_.answer("mixed.media.test", {{testkit::kPublicV4, "10.0.0.7"}});
    dns_.answer("v6local.media.test", {{"2a00:1450::1", "fd00::1"}});
    dns_.answer("empty.media.test", {{}});
    for (const char* host : {"mixed.media.test", "v6local.media.test", "empty.media.test"}) {
      EXPECT_EQ(error_fetching(std::string("https://") + host + "/a.jpg"), "Private media address rejected") << host;
    }
    // The system's resolver: a name it knows, and a bracketed IPv6 literal, which it cannot look up.
    EXPECT_EQ(message_of([] { media::download_attachment("https://localhost/a.jpg"); }),
              "Private media address rejected");
    const std::string bracketed = message_of([] { media::download_attachment("https://[2a00:1450::1]/a.jpg"); });
    EXPECT_TRUE(bracketed == gai_strerror(EAI_NONAME) || bracketed == gai_strerror(EAI_AGAIN) ||
                bracketed == gai_strerror(EAI_FAIL))
        << bracketed;
  });
  EXPECT_EQ(error_fetching("https://unknown.media.test/a.jpg"), "Name or service not known");
}

TEST_F(Download, ASlowLookupTimesOut) {
  // Captures nothing of the test: it outlives the download.
  const media::Resolve slow = [](const std::string&, std::uint16_t) {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    return std::vector<IpAddress>{*IpAddress::parse(testkit::kPublicV4)};
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { media::download_attachment("https://media.test/a.jpg", slow); }),
            "Media DNS lookup timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(Download, AStopEndsTheWaitForALookupAtOnce) {
  platform::Interrupt interrupt;
  // The stop comes once the lookup has begun; the lookup itself runs on.
  const media::Resolve stopped = [waiting = ::pthread_self()](const std::string&, std::uint16_t) {
    ::pthread_kill(waiting, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    return std::vector<IpAddress>{*IpAddress::parse(testkit::kPublicV4)};
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { media::download_attachment("https://media.test/a.jpg", stopped); }),
            "Media DNS lookup interrupted by a stop");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Download, AcceptedTypesAndTheirFirstBytes) {
  struct Case {
    std::string type;
    std::string body;
    std::string result;  // the file's extension, or the error
  };
  const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftypisom";
  const std::vector<Case> cases = {
      {"image/jpeg", jpeg_bytes(), ".jpg"},
      {"image/jpeg; charset=binary", jpeg_bytes(), ".jpg"},
      {"image/jpeg ; charset=binary", jpeg_bytes(), "Unsupported outbound media"},
      {"IMAGE/JPEG", jpeg_bytes(), "Unsupported outbound media"},
      {"text/html", "<html>", "Unsupported outbound media"},
      {"image/png", png_bytes(), ".png"},
      {"image/png", jpeg_bytes(), "Attachment content does not match its type"},
      {"image/gif", "GIF89a\x01\0"s, ".gif"},
      {"image/gif", "GIF87a", ".gif"},
      {"image/gif", "GIF88a", "Attachment content does not match its type"},
      {"image/webp", "RIFF\x10\0\0\0WEBPVP8 "s, ".webp"},
      {"image/webp", "RIFF\x10\0\0\0WAVEfmt "s, "Attachment content does not match its type"},
      {"image/heic", ftyp, ".heic"},
      {"image/heic", ftyp.substr(0, 11), "Attachment content does not match its type"},
      {"image/heif", ftyp.substr(0, 12), ".heif"},
      {"audio/mpeg", "\xFF\xFB\x90\x64", ".mp3"},
      {"audio/mpeg", "ID3", ".mp3"},
      {"audio/mpeg", "\xFF\xE0", ".mp3"},
      {"audio/mpeg", "\xFF\xDF\x90", "Attachment content does not match its type"},
      {"audio/mpeg", "\xFF", "Attachment content does not match its type"},
      {"audio/mp4", ftyp, ".m4a"},
      {"audio/x-m4a", ftyp, ".m4a"},
      {"audio/wav", "RIFF\x24\0\0\0WAVEfmt "s, ".wav"},
      {"audio/x-wav", "RIFF\x24\0\0\0WAVEfmt "s, ".wav"},
      {"video/mp4", ftyp, ".mp4"},
      {"video/mp4", "not a video at all", "Attachment content does not match its type"},
      {"application/pdf", "%PDF-1.7\n", ".pdf"},
      {"application/pdf", "%PDF", "Attachment content does not match its type"},
  };
  online([&](testkit::MediaServer& server) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.type + " " + std::to_string(i));
      const std::string target = "/file" + std::to_string(i);
      server.route(target, RawReply::ok(c.type, c.body));
      try {
        const auto file = fetch(url(server, target));
        const fs::path path = file.path();
        EXPECT_EQ(path.parent_path(), tmp_.path());
        EXPECT_EQ(path.extension(), c.result);
        EXPECT_TRUE(path.filename().string().starts_with("Tidewick-"));
        EXPECT_EQ(path.filename().string().size(), 9 + 6 + c.result.size());
        EXPECT_EQ(tidewick::read_file(path), c.body);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
      } catch (const tidewick::Error& error) {
        EXPECT_EQ(error.message(), c.result);
      }
      EXPECT_TRUE(leftovers().empty()) << "a file outlived its download";
    }
  });
}

TEST_F(Download, RepliesThatAreRefused) {
  struct Case {
    RawReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {RawReply::status(404), "Attachment download failed"},
      {RawReply::status(500), "Attachment download failed"},
      {RawReply::status(304), "Media redirect unavailable"},
      {RawReply::status(302), "Media redirect unavailable"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 3", "abc"}, "Attachment type unavailable"},
      {{"HTTP/1.1 200 OK\r\nContent-Type: image/jp\xC3\xA9g\r\nContent-Length: 3", "abc"},
       "Media reply header is not visible ASCII"},
      {{"HTTP/1.1 302 Found\r\nLocation: /caf\xC3\xA9.jpg\r\nContent-Length: 0", ""},
       "Media reply header is not visible ASCII"},
      {{"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 6000000", jpeg_bytes()},
       "Attachment too large"},
      {RawReply::chunked("image/jpeg", jpeg_bytes() + std::string(kLimit + 1 - jpeg_bytes().size(), 'x')),
       "Attachment too large"},
      {RawReply::ok("image/jpeg", ""), "Attachment is empty"},
      {RawReply::chunked("image/jpeg", ""), "Attachment is empty"},
  };
  online([&](testkit::MediaServer& server) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string target = "/reply" + std::to_string(i);
      server.route(target, cases[i].reply);
      EXPECT_EQ(error_fetching(url(server, target)), cases[i].error);
      EXPECT_TRUE(leftovers().empty()) << "a refused download left its file";
    }
    // Exactly at the cap, without a declared length.
    const std::string largest = jpeg_bytes() + std::string(kLimit - jpeg_bytes().size(), 'x');
    server.route("/largest", RawReply::chunked("image/jpeg", largest));
    const auto file = fetch(url(server, "/largest"));
    EXPECT_EQ(fs::file_size(file.path()), kLimit);
  });
}

TEST_F(Download, RedirectsAreFollowedByHandAndCheckedAgain) {
  online([&](testkit::MediaServer& server) {
    // A second server on loopback, on the same port, that nothing may reach.
    testkit::MediaServer loopback("127.0.0.1", server.port());
    loopback.route("/photo.jpg", RawReply::ok("image/jpeg", jpeg_bytes()));
    const std::string origin = "https://media.test:" + std::to_string(server.port());
    server.route("/photo.jpg", RawReply::ok("image/jpeg", jpeg_bytes()));
    for (int i = 1; i <= 5; ++i) {
      server.route("/hop" + std::to_string(i), RawReply::redirect(302, "/hop" + std::to_string(i + 1)));
    }
    server.route("/hop5", RawReply::redirect(307, origin + "/photo.jpg"));

    EXPECT_EQ(tidewick::read_file(fetch(origin + "/hop2").path()), jpeg_bytes()) << "four redirects";
    EXPECT_EQ(error_fetching(origin + "/hop1"), "Too many media redirects");

    struct Case {
      std::string location;
      std::string error;
    };
    const std::vector<Case> cases = {
        {"http://media.test:" + std::to_string(server.port()) + "/photo.jpg", "Invalid media URL"},
        {"/photo.jpg#frag", "Invalid media URL"},
        {"/photo.jpg#", "Invalid media URL"},
        {"https://user@media.test:" + std::to_string(server.port()) + "/photo.jpg", "Invalid media URL"},
        {"https://10.0.0.1/photo.jpg", "Private media address rejected"},
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/photo.jpg", "Private media address rejected"},
        {"https://[x/photo.jpg", curl_library::get().url_strerror(CURLUE_BAD_IPV6)},
        {"photo.jpg", "(no error)"},  // relative to the directory of the redirecting URL
        {"//media.test:" + std::to_string(server.port()) + "/photo.jpg", "(no error)"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].location);
      const std::string target = "/to" + std::to_string(i);
      server.route(target, RawReply::redirect(301, cases[i].location));
      EXPECT_EQ(error_fetching(origin + target), cases[i].error);
    }
    EXPECT_TRUE(loopback.requests().empty()) << "a redirect reached a loopback server";
    EXPECT_TRUE(leftovers().empty());
  });
}

TEST_F(Download, ANameIsConnectedOnlyAtTheAddressThatWasChecked) {
  online([&](testkit::MediaServer& server) {
    testkit::MediaServer loopback("127.0.0.1", server.port());
    for (auto* each : {&server, &loopback}) {
      each->route("/photo.jpg", RawReply::ok("image/jpeg", jpeg_bytes()));
      each->route("/again", RawReply::redirect(302, "/photo.jpg"));
    }
    // Public at the check, private at any later lookup.
    dns_.answer("rebind.media.test", {{testkit::kPublicV4}, {"127.0.0.1"}});
    const std::string origin = "https://rebind.media.test:" + std::to_string(server.port());
    const auto file = fetch(origin + "/photo.jpg");
    EXPECT_EQ(tidewick::read_file(file.path()), jpeg_bytes());
    EXPECT_EQ(dns_.lookups("rebind.media.test"), 1) << "the name was looked up again";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/photo.jpg");

    // A redirect to the same name is looked up and checked again.
    dns_.answer("rebind.media.test", {{testkit::kPublicV4}, {"127.0.0.1"}});
    EXPECT_EQ(error_fetching(origin + "/again"), "Private media address rejected");
    EXPECT_EQ(dns_.lookups("rebind.media.test"), 2);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(loopback.requests().empty()) << "the loopback server was reached";

    // Every checked address is a candidate: one where nothing listens is passed over.
    testkit::MediaServer other(testkit::kOtherPublicV4);
    other.route("/photo.jpg", RawReply::ok("image/jpeg", jpeg_bytes()));
    dns_.answer("two.media.test", {{testkit::kPublicV6, testkit::kOtherPublicV4}});
    EXPECT_EQ(error_fetching("https://two.media.test:" + std::to_string(other.port()) + "/photo.jpg"), "(no error)");
    EXPECT_EQ(other.requests().size(), 1u);
  });
}

TEST_F(Download, IPv6ServersAndIPv4Literals) {
  testkit::in_private_network([&] {
    testkit::MediaServer v6(testkit::kPublicV6);
    v6.route("/photo.jpg", RawReply::ok("image/jpeg", jpeg_bytes()));
    dns_.answer("v6.media.test", {{testkit::kPublicV6}});
    EXPECT_EQ(error_fetching("https://v6.media.test:" + std::to_string(v6.port()) + "/photo.jpg"), "(no error)");

    testkit::MediaServer v4(testkit::kPublicV4);
    v4.route("/photo.jpg", RawReply::ok("image/jpeg", jpeg_bytes()));
    EXPECT_EQ(error_fetching(v4.origin() + "/photo.jpg"), "(no error)");
    EXPECT_EQ(dns_.total_lookups(), 1) << "an IPv4 literal was looked up";
  });
}

TEST_F(Download, SendsNoCredentialsAndTakesNoProxy) {
  // A proxy would resolve the name itself; the download must go direct.
  testkit::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  testkit::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  online([&](testkit::MediaServer& server) {
    server.route("/photo.jpg", RawReply::ok("image/jpeg", jpeg_bytes()));
    EXPECT_EQ(error_fetching(url(server, "/photo.jpg")), "(no error)");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0].head;
    EXPECT_TRUE(head.starts_with("GET /photo.jpg HTTP/")) << head;
    for (const char* name : {"authorization:", "cookie:", "proxy-"}) {
      EXPECT_EQ(tidewick::ascii_lower(head).find(name), std::string::npos) << head;
    }
  });
}
