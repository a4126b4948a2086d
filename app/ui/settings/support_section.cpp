/*
 * Builds the Help & Support section: guide and contact buttons that act on click, then diagnostic
 * rows that follow the model and the updater. Report statuses are refreshed by showReports on the
 * diagnostics, incident and pairing signals. The updater's history is refreshed by showHistory on
 * the updater's state signals and, after a pairing change, once the model's change is over. Both
 * run once at construction.
 */
#include "app/ui/settings/support_section.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "app/model/app_model.hpp"
#include "app/model/updater/auto_update.hpp"
#include "app/platform/workspace.hpp"
#include "app/ui/brand/settings_blocks.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/settings/tidewick_settings.hpp"

using namespace settings_blocks;
using namespace settings_rows;

SupportSection::SupportSection(AppModel& model, AutoUpdate& updater, platform::Workspace& workspace,
                               std::function<void()> emailSupport, QWidget* parent)
    : QWidget(parent), model_(model), updater_(updater), workspace_(workspace), emailSupport_(std::move(emailSupport)) {
  auto* rows = column(this, 14);
  rows->addWidget(sectionLabel(QStringLiteral("Guides")));
  auto* help = new QPushButton(QStringLiteral("Tidewick help"));
  // With no argument the support page opens at its start; the sending guide passes its section
  // name.
  connect(help, &QPushButton::clicked, this, [this] { model_.openSupportPage(); });
  rows->addWidget(help, 0, Qt::AlignLeft);
  auto* sending = new QPushButton(QStringLiteral("Sending guide"));
  connect(sending, &QPushButton::clicked, this, [this] { model_.openSupportPage(QStringLiteral("sending-channel")); });
  rows->addWidget(sending, 0, Qt::AlignLeft);
  rows->addWidget(divider());
  rows->addWidget(sectionLabel(QStringLiteral("Contact support")));
  auto* email = new QPushButton(QStringLiteral("Email support with diagnostics…"));
  connect(email, &QPushButton::clicked, this, [this] {
    // Without an `emailSupport` function the button does nothing.
    if (emailSupport_) emailSupport_();
  });
  rows->addWidget(email, 0, Qt::AlignLeft);
  rows->addWidget(secondaryText(QStringLiteral("You can review the attachment before sending."), TextStyle::callout));
  QToolButton* maker = link(TidewickSettings::kMakerLine);
  connect(maker, &QToolButton::clicked, this,
          [this] { workspace_.open(QUrl(TidewickSettings::kMakerLink), [](bool) {}); });
  rows->addWidget(maker, 0, Qt::AlignLeft);
  rows->addWidget(divider());

  rows->addWidget(sectionLabel(QStringLiteral("Diagnostics")));
  const QString version = model_.appVersion();
  // The version is read once; an empty one shows as "Unavailable" and is not refreshed later.
  rows->addWidget(
      new ValueRow(QStringLiteral("Tidewick version"), version.isEmpty() ? QStringLiteral("Unavailable") : version));
  // The report rows start empty; showReports fills them.
  reports_ = new ValueRow(QStringLiteral("Automatic reports"), QString());
  rows->addWidget(reports_);
  crashes_ = new ValueRow(QStringLiteral("Crash reports"), QString());
  rows->addWidget(crashes_);
  historyUnavailable_ = text(QStringLiteral("Update history is unavailable."), TextStyle::body);
  rows->addWidget(historyUnavailable_);
  lastCheck_ = new ValueRow(QStringLiteral("Last update check"), QString());
  rows->addWidget(lastCheck_);
  result_ = new ValueRow(QStringLiteral("Result"), QString());
  rows->addWidget(result_);
  lastBlock_ = new ValueRow(QStringLiteral("Last blocked update"), QString());
  rows->addWidget(lastBlock_);
  lastBlockDate_ = secondaryText(QString(), TextStyle::caption);
  rows->addWidget(lastBlockDate_);

  showReports();
  showHistory();
  for (const auto signal : {&AppModel::diagnosticsStatusChanged, &AppModel::incidentStatusChanged}) {
    connect(&model_, signal, this, &SupportSection::showReports);
  }
  // Pairing changes whether the report rows show.
  connect(&model_, &AppModel::pairedChanged, this, [this] {
    showReports();
    // Unpairing clears the updater's history as its last step, without a
    // signal: it is read once the model's change is over.
    QMetaObject::invokeMethod(this, &SupportSection::showHistory, Qt::QueuedConnection);
  });
  // The history changes with each check, which also changes the updater's state.
  for (const auto signal :
       {&AutoUpdate::inProgressChanged, &AutoUpdate::statusChanged, &AutoUpdate::installsAutomaticallyChanged}) {
    connect(&updater_, signal, this, &SupportSection::showHistory);
  }
}

void SupportSection::showReports() {
  const bool paired = model_.paired();
  // The rows show only while paired, but their values are set either way, so they are current
  // whenever they show.
  reports_->setVisible(paired);
  reports_->setValue(model_.diagnosticsStatus());
  crashes_->setVisible(paired);
  crashes_->setValue(model_.incidentStatus());
}

void SupportSection::showHistory() {
  const UpdaterDiagnostics history = updater_.diagnostics();
  // A history without the unavailable flag counts as available.
  const bool unavailable = history.historyUnavailable.value_or(false);
  historyUnavailable_->setVisible(unavailable);
  // The last-check row hides only when the history is unavailable and holds no check; with the
  // history available but no check, it shows "No check recorded".
  lastCheck_->setVisible(history.lastCheck || !unavailable);
  lastCheck_->setValue(history.lastCheck ? history.lastCheck->displayDate() : QStringLiteral("No check recorded"));
  result_->setVisible(history.lastCheck.has_value());
  // The result row shows only with a last check, and only then is its value set.
  if (history.lastCheck) result_->setValue(history.lastCheck->summary());
  // A blocked update shows unless it was recorded at the same time as the last check; with no last
  // check, any recorded block shows.
  const bool block = history.lastBlock && (!history.lastCheck || history.lastBlock->at != history.lastCheck->at);
  lastBlock_->setVisible(block);
  lastBlockDate_->setVisible(block);
  // Without a block to show, both rows keep their previous text while hidden.
  if (!block) return;
  lastBlock_->setValue(history.lastBlock->summary());
  lastBlockDate_->setText(history.lastBlock->displayDate());
}
