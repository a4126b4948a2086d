// Help & Support on its own: the pages under the base it is given, and the
// support e-mail's report written from the facts of the moment.
#include "app/model/support/help_and_support.hpp"

#include <gtest/gtest.h>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_mail_composer.hpp"
#include "app/platform/fakes/fake_workspace.hpp"
#include "app/platform/file_system.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using namespace app_model_test;

// The fixture builds a HelpAndSupport over fakes and a real file system, with TMPDIR pointing at a
// scratch tmp folder.
class HelpAndSupportTest : public ::testing::Test {
 protected:
  HelpAndSupportTest() {
    // The tmp folder that TMPDIR names has to exist before any report attachment is written there.
    fs::create_directories(temporary());
    // autoAnswer lets the fake composer reply on its own, so compose() only has to spin until the
    // callback runs.
    mail.autoAnswer = true;
  }

  fs::path temporary() const { return root_.path() / "tmp"; }

  // Composes and waits for the answer: none, or the error shown.
  std::optional<QString> compose() {
    // The nested optional tells "no answer yet" apart from "answered with no error". If spinUntil
    // gives up, "no answer" is returned so the comparison fails visibly.
    std::optional<std::optional<QString>> answer;
    support.composeSupportEmail([&answer](std::optional<QString> error) { answer = std::move(error); });
    EXPECT_TRUE(spinUntil([&answer] { return answer.has_value(); }));
    return answer.value_or(QStringLiteral("no answer"));
  }
  // The lines of the last report the mail program received.
  QStringList reportLines() const {
    // The result is empty when no mail was requested or the last request carried no attachment.
    if (mail.requests.empty() || !mail.requests.back().attached) return {};
    return QString::fromUtf8(*mail.requests.back().attached).split(QLatin1Char('\n'));
  }

 private:
  testkit::TempDir root_;
  // root_ is declared first, so the directory exists before TMPDIR points into it, and TMPDIR is
  // restored before the directory goes away.
  testkit::ScopedEnv tmpdir_{"TMPDIR", (root_.path() / "tmp").string()};

 protected:
  platform::FakeClock clock;
  platform::LinuxFileSystem fileSystem;
  platform::FakeWorkspace workspace;
  platform::FakeMailComposer mail;
  SupportFacts facts;
  int gathered = 0;
  // The facts lambda counts its calls in gathered, which shows when and how often a report reads
  // the facts.
  HelpAndSupport support{workspace, mail, clock, fileSystem, [this] {
                           ++gathered;
                           return facts;
                         }};
};

// Pages are the base plus /support, with any section added as a fragment. A base that does not
// parse as a URL opens nothing.
TEST_F(HelpAndSupportTest, PagesOpenUnderTheBaseTheyAreGiven) {
  const struct {
    const char* base;
    std::optional<QString> section;
    const char* opened;  // none: nothing opens
  } cases[] = {
      {"https://cloud.example", std::nullopt, "https://cloud.example/support"},
      {"https://cloud.example", QStringLiteral("sending-channel"), "https://cloud.example/support#sending-channel"},
      {"https://127.0.0.1:8443", std::nullopt, "https://127.0.0.1:8443/support"},
      {"https://exa mple.com", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    workspace.requests.clear();
    support.openSupportPage(QString::fromUtf8(c.base), c.section);
    if (c.opened == nullptr) {
      EXPECT_TRUE(workspace.requests.empty());
      continue;
    }
    ASSERT_EQ(workspace.requests.size(), 1u);
    EXPECT_EQ(workspace.requests[0].url, QUrl(QString::fromUtf8(c.opened)));
  }
  workspace.requests.clear();
  support.openChangelog(QStringLiteral("https://cloud.example"));
  ASSERT_EQ(workspace.requests.size(), 1u);
  EXPECT_EQ(workspace.requests[0].url, QUrl(QStringLiteral("https://cloud.example/changelog")));
  // Opening pages never reads the support facts.
  EXPECT_EQ(gathered, 0);
}

TEST_F(HelpAndSupportTest, EachReportTellsTheFactsOfTheMomentItIsWritten) {
  // Changing facts before composing gathers nothing, because facts are read only when a report is
  // written.
  facts.accountName = QStringLiteral("Earlier Co");
  EXPECT_EQ(gathered, 0);

  facts.paired = true;
  facts.accountName = QStringLiteral("Front Desk Co");
  facts.syncMode = ConversationSyncMode::inbound;
  ASSERT_EQ(compose(), std::nullopt);
  EXPECT_EQ(gathered, 1);
  ASSERT_EQ(mail.requests.size(), 1u);
  EXPECT_EQ(mail.requests[0].draft.recipient, HelpAndSupport::emailAddress);
  QStringList lines = reportLines();
  EXPECT_TRUE(lines.contains(QStringLiteral("CRM paired: true")));
  EXPECT_TRUE(lines.contains(QStringLiteral("CRM account: Front Desk Co")));
  EXPECT_TRUE(lines.contains(QStringLiteral("Conversation sync: Incoming messages")));

  // With paired false, both sync lines say Not paired even though syncMode is still inbound.
  facts.paired = false;
  ASSERT_EQ(compose(), std::nullopt);
  EXPECT_EQ(gathered, 2);
  lines = reportLines();
  EXPECT_TRUE(lines.contains(QStringLiteral("CRM paired: false")));
  EXPECT_TRUE(lines.contains(QStringLiteral("Conversation sync: Not paired")));
  EXPECT_TRUE(lines.contains(QStringLiteral("Create missing contacts: Not paired")));

  // Without a temporary directory nothing is gathered and no mail opens.
  fs::remove_all(temporary());
  EXPECT_EQ(compose(), QStringLiteral("Tidewick couldn't create the diagnostics attachment."));
  EXPECT_EQ(gathered, 2);
  // The failed attempt adds no mail request.
  EXPECT_EQ(mail.requests.size(), 2u);
}

}  // namespace
