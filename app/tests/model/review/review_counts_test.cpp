// The counts on their own: the poll's rhythm around its caller's work, and
// what forgetting a location's counts announces.
#include "app/model/review/review_counts.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"

namespace {

using namespace app_model_test;
using namespace std::chrono_literals;

class ReviewCountsTest : public ::testing::Test {
 protected:
  ReviewCountsTest() {
    agent.answer(
        R"({"count":4,"unreadable_count":2,"receipt_report_errors":1,"events":[)"
        R"({"code":"send_unconfirmed","first_at":1,"last_at":2,"count":1,"active":true,"recovered_at":null}]})");
    const auto record = [this](const char* name) { return [this, name] { log.push_back(name); }; };
    QObject::connect(&counts, &ReviewCounts::pendingReviewCountChanged, record("pending"));
    QObject::connect(&counts, &ReviewCounts::unreadableMessageCountChanged, record("unreadable"));
    QObject::connect(&counts, &ReviewCounts::receiptReportErrorCountChanged, record("receipts"));
    QObject::connect(&counts, &ReviewCounts::diagnosticEventsChanged, record("events"));
    QObject::connect(&counts, &ReviewCounts::syncCountsUnavailableChanged, record("unavailable"));
  }
  std::vector<std::string> queries() const {
    std::vector<std::string> lines;
    for (const std::string& line : agent.runs()) {
      if (line.starts_with("review count")) lines.push_back(line);
    }
    return lines;
  }
  bool answered() {
    return spinUntil([this] { return !log.empty() && log.back() != "tick"; });
  }

  testkit::TempDir root;
  RecordingAgent agent{root.path() / "Tidewick.app"};
  platform::FakeClock clock;
  platform::QtProcessLauncher processes;
  ReviewCommandRunner runner{QString::fromStdString((root.path() / "Tidewick.app").string()),
                             QProcessEnvironment::systemEnvironment(), clock, processes};
  std::optional<QString> token = QStringLiteral("tok");
  QString location = QStringLiteral("loc-a");
  ReviewCounts counts{clock, runner, [this] { return token; }, [this] { return location; }};
  std::vector<std::string> log;
};

TEST_F(ReviewCountsTest, ThePollQueriesFirstAndItsCallersWorkFollowsAsATaskOfItsOwn) {
  counts.startPoll([this] { log.push_back("tick"); });
  EXPECT_TRUE(log.empty()) << "the first tick's work waits until the start-up is over";
  QCoreApplication::processEvents();
  EXPECT_EQ(log, std::vector<std::string>{"tick"});
  ASSERT_TRUE(answered());
  EXPECT_EQ(counts.pendingReviewCount(), 4);
  EXPECT_TRUE(counts.hasConversationSyncIssue());

  log.clear();
  clock.advance(ReviewCounts::kPollInterval);
  EXPECT_EQ(log, std::vector<std::string>{"tick"});
  ASSERT_TRUE(spinUntil([this] { return queries().size() == 2; }));
  EXPECT_EQ(queries(), (std::vector<std::string>{"review count loc-a", "review count loc-a"}));

  counts.stopPoll();
  clock.advance(ReviewCounts::kPollInterval * 3);
  EXPECT_EQ(log, std::vector<std::string>{"tick"});
}

TEST_F(ReviewCountsTest, ForgettingALocationsCountsAnnouncesEachChangeOnce) {
  counts.refresh();
  ASSERT_TRUE(answered());
  log.clear();
  counts.clear();
  EXPECT_EQ(log, (std::vector<std::string>{"pending", "unreadable", "receipts", "events"}));
  EXPECT_EQ(counts.pendingReviewCount(), 0);
  EXPECT_EQ(counts.unreadableMessageCount(), std::nullopt);
  EXPECT_FALSE(counts.hasConversationSyncIssue());
  log.clear();
  counts.clear();
  counts.setPendingReviewCount(0);
  EXPECT_TRUE(log.empty());

  agent.answer("{}", 1);
  counts.refresh();
  ASSERT_TRUE(answered());
  EXPECT_EQ(log, std::vector<std::string>{"unavailable"});
  EXPECT_TRUE(counts.hasConversationSyncIssue()) << "a failed query is a sync issue";
  log.clear();
  counts.clear();
  EXPECT_EQ(log, std::vector<std::string>{"unavailable"});
}

TEST_F(ReviewCountsTest, TheScopeIsAskedAtEachQuery) {
  for (const auto& [tokenNow, locationNow] : {std::pair{std::optional<QString>(), QStringLiteral("loc-a")},
                                              std::pair{std::optional(QStringLiteral("tok")), QString()}}) {
    token = tokenNow;
    location = locationNow;
    counts.refresh();
  }
  spinUntil([] { return false; }, 200ms);
  EXPECT_TRUE(queries().empty());
  location = QStringLiteral("loc-b");
  counts.refresh();
  ASSERT_TRUE(answered());
  EXPECT_EQ(queries(), std::vector<std::string>{"review count loc-b"});
}

}  // namespace
