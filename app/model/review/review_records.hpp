// The app's records of the agent's `review list`, `lookup`, `create` and
// `connect` replies. Each is read from a reply whose keys have already been
// turned to camelCase (ReviewCommandRunner::decode), so both spellings of a
// key fill the same field.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.hpp"

// A one-to-one Messages conversation, a row of `review list`. Identity is
// `id`; equality takes every field.
struct ReviewConversation {
  QString id;
  std::int64_t chatId = 0;
  QString handle;
  QString service;
  QString title;
  QString preview;
  double lastMessageAt = 0;
  std::int64_t pendingCount = 0;
  bool ignored = false;
  std::optional<QString> linkedContactId;

  static ReviewConversation fromJson(const tidewick::Json& object);
  bool operator==(const ReviewConversation&) const = default;
};

// A CRM contact as the cloud service describes it.
struct ReviewContact {
  QString id;
  QString name;
  std::optional<QString> email;
  std::optional<QString> phone;
  std::optional<QStringList> tags;

  static ReviewContact fromJson(const tidewick::Json& object);
  bool operator==(const ReviewContact&) const = default;
};

struct ReviewListResponse {
  bool historyEnabled = false;
  std::int64_t pendingCount = 0;
  std::vector<ReviewConversation> conversations;

  static ReviewListResponse fromJson(const tidewick::Json& object);
};

struct ReviewLookupResponse {
  std::vector<ReviewContact> contacts;
  std::optional<QString> approvedContactId;

  static ReviewLookupResponse fromJson(const tidewick::Json& object);
};

struct ReviewCreateResponse {
  ReviewContact contact;

  static ReviewCreateResponse fromJson(const tidewick::Json& object);
};

// The agent writes either the delivery of held messages or the history
// import, so every field may be missing.
struct ReviewConnectResponse {
  struct PendingResult {
    std::int64_t delivered = 0;
    std::int64_t missing = 0;
    bool operator==(const PendingResult&) const = default;
  };
  struct HistoryResult {
    std::int64_t imported = 0;
    std::int64_t skipped = 0;
    std::int64_t skippedFiles = 0;
    std::int64_t duplicates = 0;
    bool capped = false;
    bool operator==(const HistoryResult&) const = default;
  };

  std::optional<bool> historyEnabled;
  std::optional<QString> historyRequested;
  std::optional<PendingResult> pending;
  std::optional<HistoryResult> history;

  static ReviewConnectResponse fromJson(const tidewick::Json& object);
};
