// What the agent counts for the paired location (conversations waiting for
// review, unreadable messages, unreported receipts, its diagnostic events),
// asked for by the app's 3 s poll.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/common/diagnostic_records.hpp"
#include "app/platform/clock.hpp"

class ReviewCounts final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};

  // `token` and `locationId`: the pairing's now. A query needs both, and its
  // answer counts only while they stay the same.
  ReviewCounts(platform::Clock& clock, ReviewCommandRunner& runner, std::function<std::optional<QString>()> token,
               std::function<QString()> locationId, QObject* parent = nullptr);

  int pendingReviewCount() const { return pendingReviewCount_; }
  const std::optional<int>& unreadableMessageCount() const { return unreadableMessageCount_; }
  const std::optional<int>& receiptReportErrorCount() const { return receiptReportErrorCount_; }
  const std::optional<std::vector<DiagnosticEvent>>& diagnosticEvents() const { return diagnosticEvents_; }
  bool syncCountsUnavailable() const { return syncCountsUnavailable_; }
  bool hasRecentSendIssue() const;
  bool hasConversationSyncIssue() const;

  // A query now and at every tick, each followed by `alsoEachTick`; the first
  // of those runs as a task of its own, so the caller's start-up ends first.
  void startPoll(std::function<void()> alsoEachTick);
  void stopPoll() { poll_.reset(); }
  // One query for the pairing now; none while one runs.
  void refresh();
  void setPendingReviewCount(int count);
  // The counts of a location that is gone: none waiting, the rest unknown.
  void clear();

 Q_SIGNALS:
  void pendingReviewCountChanged();
  void unreadableMessageCountChanged();
  void receiptReportErrorCountChanged();
  void diagnosticEventsChanged();
  void syncCountsUnavailableChanged();

 private:
  friend class AppModelTestAccess;

  template <class T>
  void assign(T& field, T value, void (ReviewCounts::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
  }
  // The counts beyond the pending one, and the diagnostic events: unknown.
  void forgetDetails();
  void apply(const ReviewOutcome<ReviewCommandRunner::Counts>& outcome);

  platform::Clock& clock_;
  ReviewCommandRunner& runner_;
  std::function<std::optional<QString>()> token_;
  std::function<QString()> locationId_;
  std::unique_ptr<platform::Timer> poll_;
  bool refreshing_ = false;

  int pendingReviewCount_ = 0;
  std::optional<int> unreadableMessageCount_;
  std::optional<int> receiptReportErrorCount_;
  std::optional<std::vector<DiagnosticEvent>> diagnosticEvents_;
  bool syncCountsUnavailable_ = false;
};
