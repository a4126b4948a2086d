/*
 * Builds the Account section's blocks once, then keeps their texts and visibility in step with
 * AppModel. showDetails switches between the detail blocks and the unavailable notice, then reruns
 * the three other refreshers. Each refresher is also connected to the model signals for the fields
 * it reads. Every refresher reads the model afresh, so they can run repeatedly and in any order.
 * The three AccountImage widgets start with an empty address and get a real one only from the
 * refreshers, which pass an empty address while details are missing.
 */
#include "app/ui/settings/account_section.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include "app/model/app_model.hpp"
#include "app/platform/workspace.hpp"
#include "app/ui/brand/brand.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/settings/account_image.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/settings/tidewick_settings.hpp"

using namespace settings_blocks;
using namespace settings_rows;

namespace {

// Compared exactly with model_.billingStatus(); it selects the complimentary wording, the access
// row and the billing-terms note.
const QString kComplimentary = QStringLiteral("complimentary");
// Shown when the location name is absent, or when the account name is empty.
const QString kNameUnavailable = QStringLiteral("Account name unavailable");

}  // namespace

AccountSection::AccountSection(AppModel& model, platform::HttpsClient& https, platform::Workspace& workspace,
                               QWidget* parent)
    : QWidget(parent), model_(model), workspace_(workspace) {
  auto* rows = column(this, 14);
  identity_ = makeIdentity(https);
  rows->addWidget(identity_);
  user_ = makeUser(https);
  rows->addWidget(user_);
  detailsDivider_ = divider();
  rows->addWidget(detailsDivider_);
  subscription_ = makeSubscription();
  rows->addWidget(subscription_);
  // Shown instead of the identity, divider and subscription blocks while accountDetails() is
  // empty.
  unavailable_ =
      secondaryText(QStringLiteral("Account details are unavailable. Check this Mac\u2019s connection to Tidewick."),
                    TextStyle::body, true);
  rows->addWidget(unavailable_);
  rows->addWidget(divider());
  auto* disconnect = new QPushButton(QStringLiteral("Disconnect this Mac"));
  disconnect->setFont(textStyleFont(TextStyle::caption, QApplication::font()));
  // A copy of the button's own palette, so only this button's text turns red.
  QPalette red = disconnect->palette();
  red.setColor(QPalette::ButtonText, kSystemRed.resolve());
  disconnect->setPalette(red);
  connect(disconnect, &QPushButton::clicked, this, [this] { model_.disconnect(); });
  rows->addWidget(disconnect, 0, Qt::AlignLeft);

  // Run once before the connections are made, so the widgets match the model at construction;
  // after that, the signals drive updates.
  showDetails();
  connect(&model_, &AppModel::accountDetailsChanged, this, &AccountSection::showDetails);
  // An initializer_list needs one element type, so the three signals must share a signature for
  // this to compile. A change to any of them reruns showIdentity.
  for (const auto signal : {&AppModel::accountNameChanged, &AppModel::companyNameChanged, &AppModel::logoURLChanged}) {
    connect(&model_, signal, this, &AccountSection::showIdentity);
  }
  for (const auto signal : {&AppModel::userNameChanged, &AppModel::userEmailChanged, &AppModel::userPhotoURLChanged}) {
    connect(&model_, signal, this, &AccountSection::showUser);
  }
  for (const auto signal : {&AppModel::billingStatusChanged, &AppModel::subscriptionLabelChanged}) {
    connect(&model_, signal, this, &AccountSection::showSubscription);
  }
}

// Every label starts empty and showIdentity fills it. The agency row holds the small logo and the
// "Part of" label, and the whole row is hidden when the details carry neither.
QWidget* AccountSection::makeIdentity(platform::HttpsClient& https) {
  name_ = text(QString(), TextStyle::body);
  agency_ = new QWidget;
  auto* line = new QHBoxLayout(agency_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  agencyLogo_ = accountLogo(QString(), 24, https);
  agencyLogo_->setAccessibleName(QString());
  agencyLogo_->setObjectName(QStringLiteral("agencyLogo"));
  line->addWidget(agencyLogo_);
  agencyName_ = secondaryText(QString(), TextStyle::callout);
  line->addWidget(agencyName_);
  line->addStretch(1);
  company_ = secondaryText(QString(), TextStyle::caption);
  logo_ = accountLogo(QString(), 32, https);
  return identityRow(logo_, {sectionLabel(QStringLiteral("Account")), name_, agency_, company_});
}

QWidget* AccountSection::makeUser(platform::HttpsClient& https) {
  userName_ = text(QString(), TextStyle::body);
  userEmail_ = secondaryText(QString(), TextStyle::caption);
  // The fallback reads initials_ at paint time. showUser therefore only has to store new initials
  // and call update for the fallback to change.
  avatar_ = new AccountImage(
      QString(), 32, AccountImage::Shape::avatar,
      [this](QPainter& painter, const QRect& bounds) {
        QColor fill = secondaryLabel(QApplication::palette());
        // Scales the secondary label colour's own alpha to a fifth, so 1.0 becomes 0.2 and 0.5
        // becomes 0.1.
        fill.setAlphaF(fill.alphaF() * 0.2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(bounds);
        QFont font = textStyleFont(TextStyle::caption, QApplication::font());
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(QApplication::palette().color(QPalette::WindowText));
        painter.drawText(bounds, Qt::AlignCenter, initials_);
      },
      https);
  avatar_->setObjectName(QStringLiteral("avatar"));
  return identityRow(avatar_, {sectionLabel(QStringLiteral("User")), userName_, userEmail_});
}

// The background colour is set twice: through the palette with auto-fill, and through a stylesheet
// keyed on the object name. Only the stylesheet adds the 8 px rounded corners.
QWidget* AccountSection::makeSubscription() {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("subscription"));
  box->setAutoFillBackground(true);
  QPalette boxPalette = box->palette();
  boxPalette.setColor(QPalette::Window, TidewickBrand::header.resolve());
  box->setPalette(boxPalette);
  box->setStyleSheet(QStringLiteral("#subscription { background-color: %1; border-radius: 8px; }")
                         .arg(TidewickBrand::header.resolve().name()));
  auto* items = column(box, 6);
  items->setContentsMargins(12, 12, 12, 12);
  items->addWidget(sectionLabel(QStringLiteral("Subscription")));
  plan_ = text(QString(), TextStyle::headline);
  items->addWidget(plan_);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  marketplaceStatusTitle_ = secondaryText(QStringLiteral("Marketplace status"), TextStyle::callout);
  grid->addWidget(marketplaceStatusTitle_, 0, 0);
  marketplaceStatus_ = text(QString(), TextStyle::callout);
  grid->addWidget(marketplaceStatus_, 0, 1);
  accessTitle_ = secondaryText(QStringLiteral("Tidewick access"), TextStyle::callout);
  grid->addWidget(accessTitle_, 1, 0);
  access_ = text(QString(), TextStyle::callout);
  grid->addWidget(access_, 1, 1);
  grid->setColumnStretch(2, 1);
  items->addLayout(grid);
  billing_ = text(QString(), TextStyle::body);
  items->addWidget(billing_);
  billingTerms_ = secondaryText(QStringLiteral("Your Marketplace plan keeps its existing billing terms."),
                                TextStyle::caption, true);
  items->addWidget(billingTerms_);
  marketplace_ = link(QStringLiteral("Open App Marketplace"), QStringLiteral("arrow.up.right.square"));
  connect(marketplace_, &QToolButton::clicked, this, [this] {
    const auto& details = model_.accountDetails();
    // With no details or no marketplace URL, a click does nothing. The result passed to the
    // callback is ignored.
    if (details && details->marketplaceURL) workspace_.open(*details->marketplaceURL, [](bool) {});
  });
  items->addWidget(marketplace_, 0, Qt::AlignLeft);
  marketplaceHelp_ = secondaryText(QStringLiteral("Choose Installed Apps, then Tidewick to see your options."),
                                   TextStyle::caption, true);
  items->addWidget(marketplaceHelp_);
  marketplaceMissing_ = text(QStringLiteral("Marketplace link unavailable. Open App Marketplace in your CRM."),
                             TextStyle::caption, std::nullopt, true);
  items->addWidget(marketplaceMissing_);
  return box;
}

// The user block is not in this list; showUser hides it itself when details are missing.
void AccountSection::showDetails() {
  const bool shown = model_.accountDetails().has_value();
  for (QWidget* part : {identity_, detailsDivider_, subscription_}) part->setVisible(shown);
  unavailable_->setVisible(!shown);
  showIdentity();
  showUser();
  showSubscription();
}

void AccountSection::showIdentity() {
  const auto& details = model_.accountDetails();
  // Only shown details have pictures to fetch.
  logo_->setAddress(details ? model_.logoURL() : QString());
  // An agency without a logo URL gets an empty address, which leaves the fallback.
  agencyLogo_->setAddress(details ? details->agencyLogoURL.value_or(QString()) : QString());
  // Without details, the texts keep their previous values. Only the pictures are cleared above,
  // and showDetails has already hidden the block.
  if (!details) return;
  // When the details carry a location-name field, that field wins over accountName(), even when
  // accountName() is set. A missing value then shows the fallback text.
  if (details->hasLocationNameField) {
    name_->setText(details->locationName.value_or(kNameUnavailable));
  } else {
    name_->setText(model_.accountName().isEmpty() ? kNameUnavailable : model_.accountName());
  }
  agency_->setVisible(details->agencyName || details->agencyLogoURL);
  agencyLogo_->setVisible(details->agencyLogoURL.has_value());
  agencyName_->setVisible(details->agencyName.has_value());
  agencyName_->setText(QStringLiteral("Part of ") + details->agencyName.value_or(QString()));
  const QString& company = model_.companyName();
  company_->setText(company);
  // The company line is hidden when it is empty or only repeats the agency or account name. For
  // example, company "North" with agency "North" shows no company line.
  company_->setVisible(!company.isEmpty() && company != details->agencyName && company != model_.accountName());
}

void AccountSection::showUser() {
  const bool details = model_.accountDetails().has_value();
  const QString& name = model_.userName();
  const QString& email = model_.userEmail();
  // The user block needs details plus a name or an email. When the block is hidden, the avatar
  // gets an empty address, so no photo is fetched.
  const bool shown = details && (!name.isEmpty() || !email.isEmpty());
  user_->setVisible(shown);
  avatar_->setAddress(shown ? model_.userPhotoURL() : QString());
  userName_->setText(name);
  userName_->setVisible(!name.isEmpty());
  userEmail_->setText(email);
  userEmail_->setVisible(!email.isEmpty());
  const QString letters = TidewickSettings::initials(name, email);
  // When the computed letters are unchanged, the accessible name and the avatar paint are left
  // alone.
  if (letters == initials_) return;
  initials_ = letters;
  avatar_->setAccessibleName(letters);
  avatar_->update();
}

void AccountSection::showSubscription() {
  const auto& details = model_.accountDetails();
  // Without details nothing is updated; showDetails keeps the block hidden.
  if (!details) return;
  const bool complimentary = model_.billingStatus() == kComplimentary;
  const QString& label = model_.subscriptionLabel();
  // A marketplace status selects one of two layouts. With it: the plan name, the status row and
  // possibly the access row. Without it: the single billing line.
  const bool marketplace = details->marketplaceStatus.has_value();
  plan_->setVisible(marketplace);
  plan_->setText(details->planName.value_or(QStringLiteral("Plan unavailable")));
  marketplaceStatusTitle_->setVisible(marketplace);
  marketplaceStatus_->setVisible(marketplace);
  marketplaceStatus_->setText(details->marketplaceStatus.value_or(QString()));
  // The access row needs all three conditions. For example, status "active", billing
  // "complimentary" and label "Free for partners" show the row; an empty label hides it.
  const bool withAccess = marketplace && complimentary && !label.isEmpty();
  accessTitle_->setVisible(withAccess);
  access_->setVisible(withAccess);
  access_->setText(label);
  billing_->setVisible(!marketplace);
  // The label wins. If it is empty, the text is "Complimentary" only when the billing status
  // equals kComplimentary, and otherwise "Billing unavailable".
  if (!label.isEmpty()) {
    billing_->setText(label);
  } else {
    billing_->setText(complimentary ? QStringLiteral("Complimentary") : QStringLiteral("Billing unavailable"));
  }
  // This note does not depend on the marketplace layout, only on complimentary billing with a
  // non-empty label.
  billingTerms_->setVisible(complimentary && !label.isEmpty());
  // With a URL, the link and its help text show; without one, only the "link unavailable" note
  // shows.
  const bool linked = details->marketplaceURL.has_value();
  marketplace_->setVisible(linked);
  marketplaceHelp_->setVisible(linked);
  marketplaceMissing_->setVisible(!linked);
}
