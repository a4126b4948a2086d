// The account this Mac is paired with, as the service last described it, and
// the request that asks the service about this device.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/platform/https_client.hpp"
#include "app/platform/preferences.hpp"
#include "common/json.hpp"

// Agency, location and marketplace details of the account reply.
struct CRMAccountDetails {
  std::optional<QString> agencyName;
  std::optional<QString> agencyLogoURL;
  std::optional<QString> locationName;
  std::optional<QString> planName;
  std::optional<QString> marketplaceStatus;
  std::optional<QUrl> marketplaceURL;  // the location's integration page
  bool hasLocationNameField = false;

  explicit CRMAccountDetails(const tidewick::Json& reply);
  friend bool operator==(const CRMAccountDetails&, const CRMAccountDetails&) = default;
};

class Account final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kTimeLimit{20};
  // The app's preferences key that keeps the account's name across launches.
  static inline const QString kLastAccountNameKey = QStringLiteral("lastAccountName");

  // `token`: the device token in use now. `statusByRule`: the status line for
  // a fallback text, where a Messages problem of the Mac comes first.
  Account(platform::HttpsClient& https, platform::Preferences& preferences,
          std::function<std::optional<QString>()> token, std::function<QString(const QString&)> statusByRule,
          QObject* parent = nullptr);

  // A sending address for display: "+1 (555) 010-2000" for a US number.
  static QString prettyFrom(const std::optional<QString>& text);

  const QString& fromNumber() const { return fromNumber_; }
  const QString& accountName() const { return accountName_; }
  const QString& companyName() const { return companyName_; }
  const QString& userName() const { return userName_; }
  const QString& userEmail() const { return userEmail_; }
  const QString& userPhotoURL() const { return userPhotoURL_; }
  const QString& logoURL() const { return logoURL_; }
  const QString& conversationsURL() const { return conversationsURL_; }
  const QString& subscriptionLabel() const { return subscriptionLabel_; }
  const QString& billingStatus() const { return billingStatus_; }
  const std::optional<CRMAccountDetails>& accountDetails() const { return accountDetails_; }

  // The name saved by an earlier launch, until the service tells it.
  void loadSavedName();
  // Asks the service about the device with the token in use (there is one).
  // A call while the request is out joins it; `done` runs once it is over.
  void refresh(const QString& cloudBase, std::function<void()> done);
  // Empties the account's fields; the saved name and the number stay.
  void clearDetails();
  // Empties the account's fields and forgets the saved name.
  void forget();
  void clearSendingNumber();

 Q_SIGNALS:
  void fromNumberChanged();
  void accountNameChanged();
  void companyNameChanged();
  void userNameChanged();
  void userEmailChanged();
  void userPhotoURLChanged();
  void logoURLChanged();
  void conversationsURLChanged();
  void subscriptionLabelChanged();
  void billingStatusChanged();
  void accountDetailsChanged();

  // What a reply means beyond the account's own fields, in the order it is
  // applied: whether the Mac is online (before the fields), the reply's
  // location (amid them) and the status line.
  void onlineReported(bool online);
  void locationReported(const QString& locationId);
  void statusReported(const QString& text);
  // A usable reply has been applied.
  void applied();
  // The service no longer knows the token (401).
  void unauthorized();

 private:
  friend class AppModelTestAccess;

  template <class T>
  void assign(T& field, T value, void (Account::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
  }

  void finish(const platform::HttpResult& result);
  void apply(const tidewick::Json& reply);

  platform::HttpsClient& https_;
  platform::Preferences& preferences_;
  std::function<std::optional<QString>()> token_;
  std::function<QString(const QString&)> statusByRule_;

  QString fromNumber_ = QStringLiteral("—");
  QString accountName_;
  QString companyName_;
  QString userName_;
  QString userEmail_;
  QString userPhotoURL_;
  QString logoURL_;
  QString conversationsURL_;
  QString subscriptionLabel_;
  QString billingStatus_;
  std::optional<CRMAccountDetails> accountDetails_;
  // Set while the account request is out: the callers waiting for its end.
  std::optional<std::vector<std::function<void()>>> waiting_;
};
