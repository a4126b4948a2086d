/*
 * Keeps the agent's counts for the paired location as signalled fields. startPoll runs refresh now
 * and on each clock tick. refresh snapshots the token and location, skips while a query runs, and
 * applies the answer only if both are unchanged when it returns. On success apply copies the
 * counts; on failure it forgets the detail counts and flags them unavailable, keeping the pending
 * count. Every field changes through assign, which emits only on a real change.
 */
#include "app/model/review/review_counts.hpp"

#include <algorithm>
#include <utility>

ReviewCounts::ReviewCounts(platform::Clock& clock, ReviewCommandRunner& runner,
                           std::function<std::optional<QString>()> token, std::function<QString()> locationId,
                           QObject* parent)
    : QObject(parent), clock_(clock), runner_(runner), token_(std::move(token)), locationId_(std::move(locationId)) {}

void ReviewCounts::startPoll(std::function<void()> alsoEachTick) {
  // alsoEachTick is copied into the tick lambda before it is moved into the queued call below.
  poll_ = clock_.repeating(kPollInterval, [this, alsoEachTick] {
    refresh();
    alsoEachTick();
  });
  refresh();
  QMetaObject::invokeMethod(this, std::move(alsoEachTick), Qt::QueuedConnection);
}

void ReviewCounts::refresh() {
  const auto token = token_();
  const QString location = locationId_();
  // Nothing is asked without a token or a location. A query already in flight turns this call into
  // a no-op, so answers never overlap.
  if (!token || location.isEmpty() || refreshing_) return;
  refreshing_ = true;
  runner_.pendingCounts(location, this,
                        [this, token, location](const ReviewOutcome<ReviewCommandRunner::Counts>& outcome) {
                          // refreshing_ is cleared even when the answer is stale, so the next tick
                          // can ask again.
                          refreshing_ = false;
                          // An unpairing or a location change meanwhile makes the answer stale.
                          if (token_() == token && locationId_() == location) apply(outcome);
                        });
}

void ReviewCounts::apply(const ReviewOutcome<ReviewCommandRunner::Counts>& outcome) {
  if (outcome.ok()) {
    const auto& counts = outcome.value();
    // The agent's counts are narrowed to int, and the detail fields become known even when they
    // are zero.
    assign(pendingReviewCount_, static_cast<int>(counts.count), &ReviewCounts::pendingReviewCountChanged);
    assign(unreadableMessageCount_, std::optional<int>(static_cast<int>(counts.unreadableCount)),
           &ReviewCounts::unreadableMessageCountChanged);
    assign(receiptReportErrorCount_, std::optional<int>(static_cast<int>(counts.receiptReportErrors)),
           &ReviewCounts::receiptReportErrorCountChanged);
    assign(diagnosticEvents_, std::optional(counts.events), &ReviewCounts::diagnosticEventsChanged);
    assign(syncCountsUnavailable_, false, &ReviewCounts::syncCountsUnavailableChanged);
  } else {
    // On failure the pending count keeps its last value; only the details become unknown.
    forgetDetails();
    assign(syncCountsUnavailable_, true, &ReviewCounts::syncCountsUnavailableChanged);
  }
}

void ReviewCounts::forgetDetails() {
  assign(unreadableMessageCount_, std::optional<int>(), &ReviewCounts::unreadableMessageCountChanged);
  assign(receiptReportErrorCount_, std::optional<int>(), &ReviewCounts::receiptReportErrorCountChanged);
  assign(diagnosticEvents_, std::optional<std::vector<DiagnosticEvent>>(), &ReviewCounts::diagnosticEventsChanged);
}

void ReviewCounts::setPendingReviewCount(int count) {
  assign(pendingReviewCount_, count, &ReviewCounts::pendingReviewCountChanged);
}

void ReviewCounts::clear() {
  assign(pendingReviewCount_, 0, &ReviewCounts::pendingReviewCountChanged);
  forgetDetails();
  assign(syncCountsUnavailable_, false, &ReviewCounts::syncCountsUnavailableChanged);
}

bool ReviewCounts::hasRecentSendIssue() const {
  if (!diagnosticEvents_) return false;
  return std::any_of(diagnosticEvents_->begin(), diagnosticEvents_->end(), [](const DiagnosticEvent& event) {
    // Only an active send_unconfirmed event counts; unknown events, as after a failed poll, give
    // false.
    return event.code == QStringLiteral("send_unconfirmed") && event.active;
  });
}

bool ReviewCounts::hasConversationSyncIssue() const {
  // An unknown count reads as zero here, so a failed poll shows up through syncCountsUnavailable_
  // instead.
  return hasRecentSendIssue() || syncCountsUnavailable_ || unreadableMessageCount_.value_or(0) > 0 ||
         receiptReportErrorCount_.value_or(0) > 0;
}
