// The URL parser: the plain form read without libcurl gives what libcurl
// gives.
#include "agent/src/url.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error.hpp"

namespace {

std::string outcome(const std::function<url::Url()>& parse) {
  try {
    const url::Url u = parse();
    return u.scheme + " host=" + u.host + (u.user_info ? " user" : "") + (u.query ? " query" : "") +
           (u.fragment ? " fragment" : "");
  } catch (const tidewick::Error& error) {
    return "error: " + error.message();
  }
}

TEST(UrlParse, PlainFormGivesWhatLibcurlGives) {
  struct Case {
    std::string text;
    bool plain;  // read without libcurl
  };
  const Case cases[] = {
      // What settings and the tests' stand-ins hold.
      {"https://a.example", true},
      {"https://a.example/", true},
      {"https://a.example/x", true},
      {"https://paired.example", true},
      {"https://cloud.example/a/b-c_d.e~f/", true},
      {"https://127.0.0.1:47613", true},
      {"https://127.0.0.1:47613/v1/devices", true},
      {"https://a.example:443/base/v1/devices", true},
      {"https://a.example/p:q;r=s,t+u*v!w$x&y'z(1)", true},
      {"https://0.0.0.0/", true},
      {"https://255.255.255.255", true},
      {"https://a.example:1", true},
      {"https://a.example:65535", true},
      {"https://x", true},
      {"https://1.example", true},
      {"https://a1-.b-2.example", true},
      {"https://-a.example", true},
      {"https://xn--bcher-kva.example", true},
      // Schemes and their case.
      {"not a url", false},
      {"no scheme here", false},
      {"http://a.example", false},
      {"ftp://a.example", false},
      {"HTTPS://Example.com/", false},
      {"Https://a.example", false},
      {"https:/a.example", false},
      {"https:a.example", false},
      {"https:///a", false},
      {"https://", false},
      {"", false},
      {"//a.example", false},
      {"file:///etc/passwd", false},
      {"urn:isbn:0451450523", false},
      // Hosts.
      {"https://A.Example", false},
      {"https://a.EXAMPLE/", false},
      {"https://exa_mple.com", false},
      {"https://a..b", false},
      {"https://.a", false},
      {"https://a./", false},
      {"https://example.1", false},
      {"https://a.0x1", false},
      {"https://127.1", false},
      {"https://0x7f.0.0.1", false},
      {"https://127.000.0.1", false},
      {"https://0127.0.0.1", false},
      {"https://256.0.0.1", false},
      {"https://1.2.3.4.5", false},
      {"https://1.2.3", false},
      {"https://2130706433", false},
      {"https://b\xc3\xbc"
       "cher.example",
       false},
      {"https://a b.example", false},
      {"https://%61.example", false},
      {"https://a%2eexample", false},
      {"https://a.example\\b", false},
      {"https://a*b.example", false},
      {"https://" + std::string(300, 'a') + ".example", true},
      {"https://" + std::string(3000, 'a') + ".example", false},
      // Ports.
      {"https://a.example:", false},
      {"https://a.example:/", false},
      {"https://a.example:0", false},
      {"https://a.example:00443", false},
      {"https://a.example:65536", false},
      {"https://a.example:99999999", false},
      {"https://a.example:-1", false},
      {"https://a.example:+1", false},
      {"https://a.example:1a", false},
      {"https://a.example:443:443", false},
      // IPv6.
      {"https://[::1]", false},
      {"https://[::1]:8443/x", false},
      {"https://[fe80::1%25eth0]/", false},
      {"https://[::FFFF:127.0.0.1]/", false},
      {"https://[0:0:0:0:0:0:0:1]", false},
      {"https://[x/a.jpg", false},
      {"https://[::1", false},
      {"https://::1/", false},
      // Percent-encoding and characters of the path.
      {"https://cloud.example/a%40b%3Fc%23d/", false},
      {"https://a.example/%7Euser", false},
      {"https://a.example/%zz", false},
      {"https://a.example/a%20b", false},
      {"https://a.example/ x", false},
      {"https://a.example/\t", false},
      {"https://a.example/\x7f", false},
      {std::string("https://a.example/\0", 19), false},
      {"https://a.example/\xc3\xa9", false},
      {"https://a.example/{}|\"<>^`", false},
      {"https://a.example/a\\b", false},
      {"https://a.example/PATH/../x/./y", true},
      {"https://a.example/" + std::string(3000, 'p'), false},
      // User information, queries and fragments, even empty ones.
      {"https://user@cloud.example", false},
      {"https://user:secret@cloud.example/", false},
      {"https://:secret@cloud.example/", false},
      {"https://@cloud.example/", false},
      {"https://cloud.example/@x", false},
      {"https://cloud.example/?region=eu", false},
      {"https://cloud.example/base?", false},
      {"https://cloud.example?", false},
      {"https://cloud.example/?#", false},
      {"https://cloud.example/#top", false},
      {"https://cloud.example/base/#", false},
      {"https://cloud.example#/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string by_libcurl = outcome([&] { return url::parse_by_libcurl(c.text); });
    const std::optional<url::Url> plain = url::parse_plain(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      EXPECT_EQ(outcome([&] { return *plain; }), by_libcurl);
    }
    EXPECT_EQ(outcome([&] { return url::parse(c.text); }), by_libcurl);
  }
}

}  // namespace
