// The settings window's Account section (shown only while paired): the
// location with its logo and agency, the user, the subscription with its
// marketplace link, and Disconnect. Each part follows the change signals of
// the fields it shows and changes in place; the pictures are fetched again
// only when their address changes.
#pragma once

#include <QWidget>

class AccountImage;
class AppModel;
class QLabel;
class QToolButton;

namespace platform {
class HttpsClient;
class Workspace;
}  // namespace platform

class AccountSection final : public QWidget {
  Q_OBJECT

 public:
  // `https` fetches the pictures; `workspace` opens the marketplace.
  AccountSection(AppModel& model, platform::HttpsClient& https, platform::Workspace& workspace,
                 QWidget* parent = nullptr);

 private:
  QWidget* makeIdentity(platform::HttpsClient& https);
  QWidget* makeUser(platform::HttpsClient& https);
  QWidget* makeSubscription();

  void showDetails();
  void showIdentity();
  void showUser();
  void showSubscription();

  AppModel& model_;
  platform::Workspace& workspace_;

  // Shown with the account's details; the notice without them.
  QWidget* identity_;
  QWidget* detailsDivider_;
  QWidget* subscription_;
  QLabel* unavailable_;

  AccountImage* logo_;
  QLabel* name_;
  QWidget* agency_;
  AccountImage* agencyLogo_;
  QLabel* agencyName_;
  QLabel* company_;

  QWidget* user_;
  AccountImage* avatar_;
  QString initials_;
  QLabel* userName_;
  QLabel* userEmail_;

  QLabel* plan_;
  QWidget* marketplaceStatusTitle_;
  QLabel* marketplaceStatus_;
  QWidget* accessTitle_;
  QLabel* access_;
  QLabel* billing_;
  QWidget* billingTerms_;
  QToolButton* marketplace_;
  QWidget* marketplaceHelp_;
  QWidget* marketplaceMissing_;
};
