// Help & Support: the help and change-log pages in the browser, and the
// support e-mail with its plain-text report attached.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "app/model/support/support_report.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/file_system.hpp"
#include "app/platform/mail_composer.hpp"
#include "app/platform/workspace.hpp"

class HelpAndSupport final : public QObject {
  Q_OBJECT

 public:
  // The maker's support address, a build setting.
  static const QString emailAddress;
  static inline const QString kReportName = QStringLiteral("Tidewick Diagnostics.txt");

  // `facts` gathers what the report tells, at the moment it is written.
  HelpAndSupport(platform::Workspace& workspace, platform::MailComposer& mail, platform::Clock& clock,
                 platform::FileSystem& fileSystem, std::function<SupportFacts()> facts);

  // The help page of the service at `cloudBase`, at a guide section such as
  // "sending-channel" when one is given, and the change log; nothing opens
  // when the base forms no URL.
  void openSupportPage(const QString& cloudBase, const std::optional<QString>& section);
  void openChangelog(const QString& cloudBase);
  // Writes the support report into a new folder of the temporary directory
  // and opens a new e-mail to support with it attached. The folder stays for
  // the draft to read. `done` gets none once the mail program has the draft,
  // else the error text to show.
  void composeSupportEmail(std::function<void(std::optional<QString> error)> done);

 private:
  platform::Workspace& workspace_;
  platform::MailComposer& mail_;
  platform::Clock& clock_;
  platform::FileSystem& fileSystem_;
  std::function<SupportFacts()> facts_;
};
