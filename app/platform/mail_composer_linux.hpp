// The mail composer on xdg-email (xdg-utils), run as a child program. A
// missing program or a non-zero exit means the draft was not taken; a run
// still going after 2 s (a mail program started in the foreground) counts as
// taken, as with xdg-open.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>

#include "app/platform/mail_composer.hpp"

namespace platform {

class XdgMailComposer final : public QObject, public MailComposer {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kComposedAfter{2000};

  // `program`: xdg-email, found on PATH, or a stand-in in its place.
  explicit XdgMailComposer(QObject* parent = nullptr, QString program = QStringLiteral("xdg-email"),
                           std::chrono::milliseconds composedAfter = kComposedAfter)
      : QObject(parent), program_(std::move(program)), composedAfter_(composedAfter) {}
  ~XdgMailComposer() override;

  void compose(const MailDraft& draft, std::function<void(bool composed)> done) override;

 private:
  QString program_;
  std::chrono::milliseconds composedAfter_;
};

}  // namespace platform
