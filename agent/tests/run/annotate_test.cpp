// Contact annotation against the HTTPS stand-in and a Messages database fixture.
#include <gtest/gtest.h>

#include <string>

#include "agent/src/run/runtime.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "testing/cloud_standin.hpp"
#include "testing/messages_db.hpp"

using testkit::Reply;
using tidewick::Error;
using tidewick::Json;

namespace {

// Every test scripts the candidates reply, runs one annotation and then inspects what was posted
// to the handles endpoint. The handles registered in the constructor are the only addresses that
// can produce a match.
class AnnotateTest : public ::testing::Test {
 protected:
  AnnotateTest() {
    // The same number under both iMessage and SMS is why a contact matching it reports two
    // services, "imessage" and "sms".
    db.handle("+15550001111", "iMessage");
    db.handle("+15550001111", "SMS");
    db.handle("ana@example.com", "iMessage");
    // This handle matches a candidate's phone, but that candidate never appears in the matches, so
    // a handle whose only service is unrecognised yields no match.
    db.handle("+15550003333", "Jabber");  // a service the agent does not know
    db.handle("+15550004444", "RCS");
  }

  // Annotates with `candidates` as the service's reply; the result or the error message.
  std::string annotate(const std::string& candidates) { return annotate(Reply::json(candidates)); }
  // The GET reply is scripted before the reader opens, so each call sees only its own candidates.
  // Success returns compact JSON and failure returns "error: " plus the message, so tests compare
  // a single string for both outcomes.
  std::string annotate(const Reply& candidates) {
    cloud.script("GET", "/v1/devices/candidates", candidates);
    try {
      messages::Messages reader = messages::Messages::open_file(db.path());
      return tidewick::compact(runtime::annotate(client, reader));
    } catch (const Error& error) {
      return "error: " + error.message();
    }
  }
  std::vector<std::string> posted() {
    std::vector<std::string> bodies;
    for (const auto& request : cloud.requests("POST", "/v1/devices/handles")) bodies.push_back(request.body);
    return bodies;
  }

  testkit::MessagesDb db;
  testkit::CloudStandIn cloud;
  // The client is built last because members initialise in declaration order, so `cloud` already
  // exists when `cloud.base()` runs. "tok" is the token the test checks as "Bearer tok".
  api::Api client{[this] {
    config::Config settings;
    settings.cloud_base = cloud.base();
    settings.device_token = "tok";
    settings.location_id = "loc";
    return settings;
  }()};
};

}  // namespace

TEST_F(AnnotateTest, PostsOnlyContactsWithKnownServices) {
  cloud.script("POST", "/v1/devices/handles", Reply::json(R"({"ok":true})"));
  // c1's formatted phone still matches +15550001111. Entries that match nothing, including one
  // with no id and a plain string, are skipped without error. c3 matches by e-mail regardless of
  // case and by "+15550004444" in `emails`, but not by its numeric phone, since "sms" is absent. A
  // string `emails` on c4 matches nothing.
  const std::string result = annotate(R"({"contacts":[
      {"id":"c1","phone":"(555) 000-1111"},
      {"id":"c2","phone":"+15559999999","email":"nobody@example.com"},
      {"phone":"+15550003333"},
      "not a contact",
      {"id":"c3","phone":5550001111,"email":"ANA@Example.COM","emails":[7,"+15550004444",null]},
      {"id":"c4","emails":"ana@example.com"}
  ]})");
  const std::string matches =
      R"([{"contactId":"c1","services":["imessage","sms"]},{"contactId":"c3","services":["imessage","rcs"]}])";
  // `checked` is 6, so every array entry is counted, even ones that are not objects.
  EXPECT_EQ(result, R"({"checked":6,"matched":2,"matches":)" + matches + "}");
  EXPECT_EQ(posted(), std::vector<std::string>{R"({"matches":)" + matches + "}"});
  EXPECT_EQ(cloud.requests("GET", "/v1/devices/candidates")[0].header("Authorization"), "Bearer tok");
}

// `checked` follows the array length: 0 for the first case and 2 for the second.
TEST_F(AnnotateTest, WithoutAMatchNothingIsPosted) {
  for (const char* candidates :
       {R"({"contacts":[]})", R"({"contacts":[{"phone":"+15559999999"},{"id":"c9","email":"x@example.com"}]})"}) {
    EXPECT_EQ(annotate(candidates), R"({"checked":)" + std::to_string(Json::parse(candidates)["contacts"].size()) +
                                        R"(,"matched":0,"matches":[]})");
  }
  EXPECT_TRUE(posted().empty());
}

TEST_F(AnnotateTest, FailuresEndTheAnnotationBeforeAnythingIsPosted) {
  struct Case {
    const char* candidates;
    const char* message;
  };
  // A missing or empty id is an error only on an entry that matches; the first case fails on its
  // second entry, even though c1 before it matched. `contacts` must be an array under that exact
  // key.
  const Case cases[] = {
      {R"({"contacts":[{"id":"c1","phone":"+15550001111"},{"phone":"+15550001111"}]})", "Missing id"},
      {R"({"contacts":[{"id":"","phone":"+15550001111"}]})", "Missing id"},
      {R"({"candidates":[]})", "Missing contacts list"},
      {R"({"contacts":{"id":"c1"}})", "Missing contacts list"},
  };
  for (const Case& c : cases) EXPECT_EQ(annotate(c.candidates), std::string("error: ") + c.message) << c.candidates;
  // No POST happened, even in the case where c1 had already matched.
  EXPECT_TRUE(posted().empty());

  EXPECT_EQ(annotate(Reply::json("{}", 500)), "error: Tidewick service returned HTTP 500");

  cloud.script("POST", "/v1/devices/handles", Reply::json(R"({"ok":false})"));
  EXPECT_EQ(annotate(R"({"contacts":[{"id":"c1","phone":"+15550001111"}]})"),
            "error: Tidewick service rejected the request");
}
