// The app's one view of on-device voice transcription. It keeps no setting of
// its own: it mirrors what the agent's `transcription status` reports and
// changes the setting only by running the agent's `transcription` commands.
#pragma once

#include <QByteArray>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/agent/review_command_runner.hpp"
#include "app/platform/modal_alert.hpp"
#include "common/json.hpp"

struct TranscriptionLanguage {
  QString code;  // what the agent takes as its language argument
  QString name;  // what the picker shows
};

// `bytes` as a file size in decimal units (1 KB = 1000 bytes), the unit
// picked by magnitude and always shown: "75 MB", "1.5 GB", "999 bytes".
QString fileByteCount(std::int64_t bytes, const QLocale& locale = QLocale());

class TranscriptionSettings final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)

 public:
  // The reply of `transcription status`, keys exactly as the agent prints them.
  struct Status {
    bool enabled = false;
    QString language;
    std::int64_t downloadBytes = 0;

    static Status fromJson(const tidewick::Json& object);
  };
  // The whole reply as one Status; none when it is not one.
  static std::optional<Status> decodeStatus(const QByteArray& reply);

  // Called once the operation has ended (at once when it runs nothing).
  using Done = std::function<void()>;

  static const std::array<TranscriptionLanguage, 12> languages;

  static inline const QString kUnavailableError = QStringLiteral("Transcription settings are unavailable.");
  static inline const QString kCheckAgainError = QStringLiteral("Check transcription settings again before enabling.");
  static inline const QString kConfigureError =
      QStringLiteral("Transcription couldn\u2019t be configured. Check your connection and try again.");

  static inline const QString kDownloadMessage = QStringLiteral("Download voice transcription?");
  static inline const QString kDownloadButton = QStringLiteral("Download and enable");
  static inline const QString kCancelButton = QStringLiteral("Cancel");
  static QString downloadInformativeText(std::int64_t downloadBytes);

  // `runner`: the app's one road to the agent. `alert`: asks before the
  // component is downloaded. Both outlive the model. Runs nothing yet.
  TranscriptionSettings(ReviewCommandRunner& runner, platform::ModalAlert& alert, QObject* parent = nullptr);

  bool enabled() const { return enabled_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  const QString& language() const { return language_; }

  // Reads the agent's state; skipped while a change runs.
  void refresh(Done done = {});
  // On after the user agrees to the download, or off.
  void setEnabled(bool on, Done done = {});
  // Another language, only while transcription is on and nothing runs.
  void setLanguage(const QString& code, Done done = {});

 Q_SIGNALS:
  void enabledChanged();
  void busyChanged();
  void errorChanged();
  void languageChanged();

 private:
  void change(const QStringList& arguments, Done done);
  void run(const QStringList& arguments, ReviewCommandRunner::Done<QByteArray> done,
           ReviewCommandRunner::Limit limit = std::nullopt);

  // Answers apply in the order their operations started: an answer whose
  // operation started before one already applied is dropped, so an older
  // status read can never overwrite a newer state.
  std::uint64_t begin() { return ++started_; }
  bool admit(std::uint64_t sequence);

  void setBusy(bool busy);
  void setError(std::optional<QString> error);
  void apply(const Status& status);

  ReviewCommandRunner& runner_;
  platform::ModalAlert& alert_;

  bool enabled_ = false;
  bool busy_ = false;
  std::optional<QString> error_;
  QString language_ = QStringLiteral("auto");
  std::optional<std::int64_t> downloadBytes_;  // none until the first good status read

  std::uint64_t started_ = 0;
  std::uint64_t applied_ = 0;

  // The status read that refreshes join, with everyone waiting for it. A
  // change that ends while it is out makes its answer stale: the next
  // refresh starts a read of its own.
  struct StatusRead {
    std::uint64_t sequence = 0;
    std::shared_ptr<std::vector<Done>> callers;
  };
  std::optional<StatusRead> statusRead_;
};
