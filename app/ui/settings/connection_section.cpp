/*
 * Builds the Connection section once: a header with Permissions and the app version, the
 * default-sender view, the account row, a stack of issue cards, and the conversation buttons. Four
 * refreshers (sender, account, cards, conversations) each read the model afresh and are connected
 * to the signals of the fields they read. pairedChanged reruns the three that depend on pairing,
 * and all four run once at the end of the constructor. Every card is created up front and only
 * shown or hidden later; the review badge is created lazily the first time a pending count
 * appears.
 */
#include "app/ui/settings/connection_section.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/model/app_model.hpp"
#include "app/model/messages_setup/messages_setup.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/messages_setup/messages_default_sender_view.hpp"
#include "app/ui/settings/account_image.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/settings/tidewick_settings.hpp"

using namespace settings_blocks;
using namespace settings_rows;

namespace {

// These two statuses are matched exactly against model_.billingStatus() to show the payment cards.
const QString kPastDue = QStringLiteral("past_due");
const QString kPending = QStringLiteral("pending");
const QString kNameUnavailable = QStringLiteral("Account name unavailable");

}  // namespace

ConnectionSection::ConnectionSection(AppModel& model, platform::Clock& clock, std::function<void()> permissions,
                                     platform::HttpsClient& https, QWidget* parent)
    : QWidget(parent), model_(model), permissions_(std::move(permissions)) {
  auto* rows = column(this, 14);

  auto* headerRow = new QHBoxLayout;
  auto* permissionsButton = new QPushButton(QStringLiteral("Permissions…"));
  // permissions_ may be empty, in which case the click is ignored.
  connect(permissionsButton, &QPushButton::clicked, this, [this] {
    if (permissions_) permissions_();
  });
  headerRow->addWidget(permissionsButton);
  headerRow->addStretch(1);
  // The version is read only here. An empty version adds no label, and a later change to the
  // version is never shown.
  if (!model_.appVersion().isEmpty()) {
    headerRow->addWidget(secondaryText(QStringLiteral("Version ") + model_.appVersion(), TextStyle::caption));
  }
  rows->addLayout(headerRow);

  // Created without sender data; showSender supplies it through setSender.
  sender_ = new MessagesDefaultSenderView(
      clock, std::nullopt, std::nullopt, {}, [this] { model_.openMessagesSettings(); },
      [this] { model_.openSenderPicker(); });
  rows->addWidget(sender_);

  details_ = new QPushButton(QStringLiteral("Account details…"));
  connect(details_, &QPushButton::clicked, this, [this] { model_.setSettingsSection(MacSettingsSection::account); });
  auto* line = new QHBoxLayout;
  // The logo starts with an empty address; showAccount sets the real one.
  logo_ = accountLogo(QString(), 32, https);
  accountName_ = text(QString(), TextStyle::body);
  accountRow_ = identityRow(logo_, {sectionLabel(QStringLiteral("Account")), accountName_});
  line->addWidget(accountRow_, 1);
  line->addWidget(details_, 0, Qt::AlignVCenter);
  rows->addLayout(line);

  // The call order sets the layout order: cards first, then the conversation buttons.
  addCards(rows);
  addConversations(rows);

  // Run before the connections below, so the initial state matches the model.
  showSender();
  showAccount();
  showCards();
  showConversations();
  // messagesSetupChanged is connected here and again for showCards, so it reruns both refreshers.
  for (const auto signal : {&AppModel::messagesSetupChanged, &AppModel::senderObservationChanged}) {
    connect(&model_, signal, this, &ConnectionSection::showSender);
  }
  for (const auto signal : {&AppModel::accountNameChanged, &AppModel::logoURLChanged}) {
    connect(&model_, signal, this, &ConnectionSection::showAccount);
  }
  for (const auto signal :
       {&AppModel::billingStatusChanged, &AppModel::messagesSetupChanged, &AppModel::lastErrorChanged,
        &AppModel::diagnosticEventsChanged, &AppModel::syncCountsUnavailableChanged,
        &AppModel::unreadableMessageCountChanged, &AppModel::receiptReportErrorCountChanged}) {
    connect(&model_, signal, this, &ConnectionSection::showCards);
  }
  for (const auto signal : {&AppModel::conversationsURLChanged, &AppModel::pendingReviewCountChanged}) {
    connect(&model_, signal, this, &ConnectionSection::showConversations);
  }
  // pairedChanged is connected once for each refresher listed; showSender is not among them
  // because it does not read the pairing.
  for (const auto show :
       {&ConnectionSection::showAccount, &ConnectionSection::showCards, &ConnectionSection::showConversations}) {
    connect(&model_, &AppModel::pairedChanged, this, show);
  }
}

void ConnectionSection::addCards(QBoxLayout* rows) {
  const auto openGuide = [this](const QString& guide) { model_.openSupportPage(guide); };
  const auto openMessagesSettings = [this] { model_.openMessagesSettings(); };
  // card captures rows and openGuide by reference. It is called only inside addCards, while both
  // still exist.
  const auto card = [&](const IssueCard& value) {
    auto* view = new IssueCardView(value, openGuide);
    rows->addWidget(view);
    return view;
  };
  const QString openSettings = QStringLiteral("Open Messages Settings");
  pastDue_ = card({QStringLiteral("Payment failed"),
                   QStringLiteral("Update the payment method for Tidewick in your CRM. Sending will resume after the "
                                  "app marketplace confirms payment."),
                   std::nullopt, nullptr, std::nullopt});
  pending_ = card({QStringLiteral("Payment pending"),
                   QStringLiteral("The app marketplace is still confirming this account\u2019s subscription. Sending "
                                  "will start when payment is confirmed."),
                   std::nullopt, nullptr, std::nullopt});
  signIn_ = card({QStringLiteral("Sign into iMessage"),
                  QStringLiteral("Tidewick sends through Messages on this Mac. Open Messages → Settings → iMessage, "
                                 "sign in, and check the iPhone number or Apple Account you send from."),
                  openSettings, openMessagesSettings, std::nullopt});
  iCloudOff_ = card({QStringLiteral("Messages in iCloud is off"),
                     QStringLiteral("Messages in iCloud syncs conversations between your iPhone and Mac. Tidewick can "
                                    "send with this setting off and syncs conversations that appear in Messages on "
                                    "this Mac."),
                     openSettings, openMessagesSettings, std::nullopt});
  smsOff_ = card({QStringLiteral("SMS is not on this Mac"),
                  QStringLiteral("Enable this Mac in Text Message Forwarding on your iPhone to send and receive green "
                                 "texts here."),
                  std::nullopt, nullptr, QStringLiteral("sms-forwarding")});
  // The last error is a plain red caption placed between the SMS card and the recent-send card,
  // not a card.
  lastError_ = text(QString(), TextStyle::caption, kSystemRed.resolve(), true);
  rows->addWidget(lastError_);
  recentSend_ = card({QStringLiteral("Check your last send"),
                      QStringLiteral("Open Recent messages in Tidewick\u2019s CRM setup for the send status. If "
                                     "delivery is unknown, check the conversation in Messages on this Mac before "
                                     "trying again."),
                      QStringLiteral("Open CRM setup"), [this] { model_.openSetupPage(); }, std::nullopt});
  countsUnavailable_ = card({QStringLiteral("Sync status unavailable"),
                             QStringLiteral("Tidewick couldn\u2019t check message sync on this Mac. Open Help & "
                                            "Support if this continues."),
                             std::nullopt, nullptr, std::nullopt});
  // These two start with an empty detail; showCards sets it from the count.
  unreadable_ =
      card({QStringLiteral("Some messages couldn\u2019t sync"), QString(), std::nullopt, nullptr, std::nullopt});
  receiptErrors_ =
      card({QStringLiteral("Some message statuses are unavailable"), QString(), std::nullopt, nullptr, std::nullopt});
}

void ConnectionSection::addConversations(QBoxLayout* rows) {
  conversationsDivider_ = divider();
  rows->addWidget(conversationsDivider_);
  // The button has no text of its own. An inner layout holds the title and, later, the badge, so
  // the accessible name is set here explicitly.
  review_ = largeButton(QString());
  review_->setAccessibleName(QStringLiteral("Connect conversations"));
  reviewInside_ = new QHBoxLayout(review_);
  reviewInside_->setContentsMargins(12, 0, 12, 0);
  auto* reviewTitle = text(QStringLiteral("Connect conversations"), TextStyle::body);
  // Mouse events pass through the title to the button underneath, so clicking the title still
  // triggers the button.
  reviewTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
  reviewInside_->addWidget(reviewTitle);
  reviewInside_->addStretch(1);
  connect(review_, &QPushButton::clicked, this, [this] { model_.openConversationReview(); });
  rows->addWidget(review_);
  openConversations_ = largeButton(QStringLiteral("Open Conversations"));
  connect(openConversations_, &QPushButton::clicked, this, [this] { model_.openConversations(); });
  rows->addWidget(openConversations_);
}

void ConnectionSection::showSender() {
  const MessagesSetupStatus& setup = model_.messagesSetup();
  sender_->setSender(
      setup.defaultSender ? std::optional(MessagesSetup::prettyAlias(*setup.defaultSender)) : std::nullopt,
      setup.defaultSenderIssue, model_.senderObservation());
}

void ConnectionSection::showAccount() {
  const bool paired = model_.paired();
  accountRow_->setVisible(paired);
  details_->setVisible(paired);
  // The name is set even when unpaired, while the row is hidden, so it is already current once
  // pairing returns.
  accountName_->setText(model_.accountName().isEmpty() ? kNameUnavailable : model_.accountName());
  // Only a paired Mac shows the logo, so only then is it fetched.
  logo_->setAddress(paired ? model_.logoURL() : QString());
}

void ConnectionSection::showCards() {
  const bool paired = model_.paired();
  const MessagesSetupStatus& setup = model_.messagesSetup();
  pastDue_->setVisible(model_.billingStatus() == kPastDue);
  pending_->setVisible(model_.billingStatus() == kPending);
  signIn_->setVisible(model_.needsIMessageSignIn());
  iCloudOff_->setVisible(setup.iCloudOn == false);
  smsOff_->setVisible(setup.smsOnMac == false);
  lastError_->setText(model_.lastError());
  lastError_->setVisible(!model_.lastError().isEmpty());
  recentSend_->setVisible(paired && model_.hasRecentSendIssue());
  // A failed count check hides the unreadable card. For example, paired, counts unavailable and 3
  // unreadable shows only "Sync status unavailable".
  const bool countsUnavailable = paired && model_.syncCountsUnavailable();
  countsUnavailable_->setVisible(countsUnavailable);
  // A missing count counts as zero, which hides the card.
  const int unreadable = model_.unreadableMessageCount().value_or(0);
  unreadable_->setVisible(paired && !countsUnavailable && unreadable > 0);
  // The detail is rewritten only for positive counts; a hidden card keeps its old detail.
  if (unreadable > 0) unreadable_->setDetail(TidewickSettings::unreadableDetail(unreadable));
  const int receiptErrors = model_.receiptReportErrorCount().value_or(0);
  receiptErrors_->setVisible(paired && receiptErrors > 0);
  if (receiptErrors > 0) receiptErrors_->setDetail(TidewickSettings::receiptErrorDetail(receiptErrors));
}

void ConnectionSection::showConversations() {
  // The buttons need pairing and a conversations URL. The badge below is still updated while they
  // are hidden.
  const bool shown = model_.paired() && !model_.conversationsURL().isEmpty();
  conversationsDivider_->setVisible(shown);
  review_->setVisible(shown);
  openConversations_->setVisible(shown);
  const int count = model_.pendingReviewCount();
  // The badge is created on the first positive count and then kept, and hidden when the count
  // drops to zero. Before any positive count there is nothing to update.
  if (count > 0 && !reviewBadge_) {
    reviewBadge_ = text(QString(), TextStyle::caption, QColor(Qt::white), false, QFont::DemiBold);
    reviewBadge_->setObjectName(QStringLiteral("reviewBadge"));
    reviewBadge_->setContentsMargins(7, 2, 7, 2);
    reviewBadge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    reviewInside_->addWidget(reviewBadge_);
  }
  if (!reviewBadge_) return;
  reviewBadge_->setVisible(count > 0);
  if (count <= 0) return;
  reviewBadge_->setText(QString::number(count));
  reviewBadge_->setAccessibleName(QString::number(count) + QStringLiteral(" conversations to review"));
  const QColor blue = TidewickBrand::wickBlue.resolve();
  // The radius is half the badge's hinted height. For example, a hint of 18 px gives 9 px corners
  // and a pill shape; it is recomputed whenever the count changes the text.
  reviewBadge_->setStyleSheet(QStringLiteral("background-color: %1; border-radius: %2px;")
                                  .arg(blue.name())
                                  .arg(reviewBadge_->sizeHint().height() / 2));
}
