// The heartbeat body from the Messages setup snapshot and the sending identity.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/src/run/runtime.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

using tidewick::Error;

namespace {

// A fixed clock passed straight to heartbeat_body makes the freshness windows exact.
constexpr std::int64_t kNow = 1'700'000'000'000;
// The extra "other" member never shows up in body(), so setup members the agent does not map are
// dropped.
const std::string kSetup =
    R"({"signedIn":true,"iCloudOn":false,"smsOnMac":"maybe","reachedAt":["+15550001111"],"other":1})";

std::string at(std::int64_t offset) { return std::to_string(kNow + offset); }

// messages-setup.json with the probe `offset` ms from now and the given extra members.
std::string snapshot(const std::string& checked_at, const std::string& extra = "") {
  // `extra` is spliced in after the setup object, inside the outer braces, which is why identity()
  // begins with a comma.
  return R"({"checkedAt":)" + checked_at + R"(,"setup":)" + kSetup + extra + "}";
}

std::string identity(const std::string& address, const std::string& source, std::int64_t offset) {
  return R"(,"sendingIdentity":{"address":")" + address + R"(","source":")" + source + R"(","checkedAt":)" +
         at(offset) + "}";
}

// The whole body as the service receives it.
std::string body(bool fresh, const std::string& sending_identity = "null") {
  // In the fresh case signedIn, iCloudOn, smsOnMac and reachedAt map onto the enablement fields;
  // in the stale case those four become null. messages_access follows the first argument, and
  // outbound_parts 1 and send_ok null appear in both.
  const std::string fields =
      fresh ? R"("imessage_signed_in":true,"messages_access":true,"messages_in_icloud":false,)"
              R"("outbound_parts":1,"reached_at":["+15550001111"],"send_ok":null,"sms_on_mac":"maybe")"
            : R"("imessage_signed_in":null,"messages_access":true,"messages_in_icloud":null,)"
              R"("outbound_parts":1,"reached_at":null,"send_ok":null,"sms_on_mac":null)";
  return R"({"enablement":{"chat_db":true,)" + fields + R"(},"label":"Front Desk","sendingIdentity":)" +
         sending_identity + "}";
}

// Database access is always true and the label is always "Front Desk", so only the snapshot text
// varies.
std::string outcome(const std::optional<std::string>& text) {
  try {
    return tidewick::compact(runtime::heartbeat_body(true, "Front Desk", text, kNow));
  } catch (const Error& error) {
    return "error: " + error.message();
  }
}

struct Case {
  const char* what;
  std::optional<std::string> snapshot;
  std::string expected;
};

void check(const Case& c) { EXPECT_EQ(outcome(c.snapshot), c.expected) << c.what; }

}  // namespace

TEST(HeartbeatBody, SetupSnapshotFreshness) {
  const std::string fresh = body(true);
  const std::string stale = body(false);
  // A probe is fresh when it lies within 119,999 ms either side of now; at exactly 120,000 ms, in
  // either direction, it is stale. A time that is not a 64-bit integer, a missing time, or a
  // non-object snapshot falls back to stale rather than failing. A missing setup is an error only
  // when the probe is fresh, while a non-object or null setup just reads as stale. Only text that
  // cannot be parsed, or a duplicated key, raises the malformed error.
  const Case cases[] = {
      {"no file yet", std::nullopt, stale},
      {"probed now", snapshot(at(0)), fresh},
      {"119,999 ms ago", snapshot(at(-119'999)), fresh},
      {"120,000 ms ago", snapshot(at(-120'000)), stale},
      {"119,999 ms ahead", snapshot(at(119'999)), fresh},
      {"120,000 ms ahead", snapshot(at(120'000)), stale},
      {"fractional time", snapshot("1.7e12"), stale},
      {"time as text", snapshot("\"" + at(0) + "\""), stale},
      {"time past 64 bits", snapshot("18446744073709551615"), stale},
      {"most negative time", snapshot("-9223372036854775808"), stale},
      {"no time", R"({"setup":)" + kSetup + "}", stale},
      {"not an object", "[1,2]", stale},
      {"fresh without setup", R"({"checkedAt":)" + at(0) + "}", "error: Messages setup snapshot incomplete"},
      {"stale without setup", R"({"checkedAt":)" + at(-600'000) + "}", stale},
      {"setup that is not an object", R"({"checkedAt":)" + at(0) + R"(,"setup":[true]})", stale},
      {"setup null", R"({"checkedAt":)" + at(0) + R"(,"setup":null})", stale},
      {"not JSON", "{\"checkedAt\":", "error: Messages setup probe is malformed"},
      {"a key twice", R"({"checkedAt":1,"checkedAt":2})", "error: Messages setup probe is malformed"},
  };
  for (const Case& c : cases) check(c);
}

TEST(HeartbeatBody, SendingIdentityWindowAndChecks) {
  // This builds the identity the body is expected to carry, with the address trimmed but otherwise
  // left formatted as given.
  const auto reported = [](std::int64_t offset, const std::string& source = "messages-settings") {
    return R"({"address":"+1 (555) 010-2000","checkedAt":)" + at(offset) + R"(,"source":")" + source + "\"}";
  };
  // The address is padded with a leading space and a trailing tab, and both are stripped in the
  // expected output.
  const std::string padded = " +1 (555) 010-2000\\t";  // a tab, escaped in JSON
  // The identity window is separate from the probe's: a stale probe still reports a recent
  // identity. Identities up to 119,999 ms old or up to 30,000 ms ahead are kept, and beyond that
  // the identity becomes null. An unknown source, a non-positive time or a malformed shape is an
  // error even outside the window. An invalid address is an error only inside it. The array form
  // [address, source, checkedAt] is accepted.
  const Case cases[] = {
      {"checked now, address trimmed", snapshot(at(0), identity(padded, "messages-settings", 0)),
       body(true, reported(0))},
      {"from the account file", snapshot(at(0), identity(padded, "account-file", 0)),
       body(true, reported(0, "account-file"))},
      {"stale probe, recent identity", snapshot(at(-600'000), identity(padded, "messages-settings", -1'000)),
       body(false, reported(-1'000))},
      {"119,999 ms old", snapshot(at(0), identity(padded, "messages-settings", -119'999)),
       body(true, reported(-119'999))},
      {"120,000 ms old", snapshot(at(0), identity(padded, "messages-settings", -120'000)), body(true)},
      {"30,000 ms ahead", snapshot(at(0), identity(padded, "messages-settings", 30'000)), body(true, reported(30'000))},
      {"30,001 ms ahead", snapshot(at(0), identity(padded, "messages-settings", 30'001)), body(true)},
      {"as an array", snapshot(at(0), R"(,"sendingIdentity":["+1 (555) 010-2000","messages-settings",)" + at(0) + "]"),
       body(true, reported(0))},
      {"e-mail address", snapshot(at(0), identity(" Front@Example.com ", "account-file", 0)),
       body(true, R"({"address":"Front@Example.com","checkedAt":)" + at(0) + R"(,"source":"account-file"})")},
      {"null", snapshot(at(0), R"(,"sendingIdentity":null)"), body(true)},
      {"unknown source outside the window", snapshot(at(0), identity(padded, "settings", -999'999)),
       "error: Sender snapshot source is unknown"},
      {"time zero",
       snapshot(at(0), R"(,"sendingIdentity":{"address":"+15550102000","source":"account-file","checkedAt":0})"),
       "error: Sender snapshot time is invalid"},
      {"negative time", snapshot(at(0), R"(,"sendingIdentity":{"address":"x","source":"account-file","checkedAt":-5})"),
       "error: Sender snapshot time is invalid"},
      {"invalid address inside the window", snapshot(at(0), identity("front desk", "account-file", 0)),
       "error: Sender snapshot address is invalid"},
      {"invalid address outside the window", snapshot(at(0), identity("front desk", "account-file", -200'000)),
       body(true)},
      {"gateway e-mail address", snapshot(at(0), identity("5550102000@vtext.com", "account-file", 0)),
       "error: Sender snapshot address is invalid"},
      {"missing address", snapshot(at(0), R"(,"sendingIdentity":{"source":"account-file","checkedAt":1})"),
       "error: Sender snapshot is malformed"},
      {"fractional time",
       snapshot(at(0), R"(,"sendingIdentity":{"address":"+15550102000","source":"account-file","checkedAt":1.5})"),
       "error: Sender snapshot is malformed"},
      {"array of two", snapshot(at(0), R"(,"sendingIdentity":["+15550102000","account-file"])"),
       "error: Sender snapshot is malformed"},
      {"text", snapshot(at(0), R"(,"sendingIdentity":"+15550102000")"), "error: Sender snapshot is malformed"},
  };
  for (const Case& c : cases) check(c);
}

TEST(HeartbeatBody, DatabaseAccessAndLabel) {
  // Without database access, messages_access is false as well, and the non-ASCII label passes
  // through unchanged.
  const tidewick::Json value = runtime::heartbeat_body(false, "Zoë’s Mac", std::nullopt, kNow);
  EXPECT_EQ(tidewick::compact(value),
            R"({"enablement":{"chat_db":false,"imessage_signed_in":null,"messages_access":false,)"
            R"("messages_in_icloud":null,"outbound_parts":1,"reached_at":null,"send_ok":null,"sms_on_mac":null},)"
            R"("label":"Zoë’s Mac","sendingIdentity":null})");
}
