// The self-updater's state that outlives a run: whether it installs on its
// own, and the history of its checks kept in the app's preferences (and sent
// with the diagnostics report).
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "app/model/diagnostic_records.hpp"
#include "app/platform/preferences.hpp"

class AutoUpdate final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool inProgress READ inProgress NOTIFY inProgressChanged)
  Q_PROPERTY(std::optional<QString> status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool installsAutomatically READ installsAutomatically WRITE setInstallsAutomatically NOTIFY
                 installsAutomaticallyChanged)

 public:
  static inline const QString historyKey = QStringLiteral("tidewickUpdaterHistory");
  static inline const QString replacementErrorKey = QStringLiteral("tidewickReplacementError");
  static inline const QString installsAutomaticallyKey = QStringLiteral("installsTidewickUpdatesAutomatically");
  // The most a stored history may hold.
  static constexpr std::size_t kHistoryLimit = 1 << 20;

  // Reads the automatic-install preference; no history, nothing started.
  explicit AutoUpdate(platform::Preferences& preferences, QObject* parent = nullptr);

  // The app's one updater, on the app's preferences, made on first use.
  static AutoUpdate& shared();

  bool inProgress() const { return inProgress_; }
  const std::optional<QString>& status() const { return status_; }
  bool installsAutomatically() const { return installsAutomatically_; }
  void setInstallsAutomatically(bool enabled);

  // Keeps the service base and restores the stored history.
  void start(const QString& cloudBase);
  // Forgets the history, here and in the preferences; the status stays.
  void clearDiagnostics();
  UpdaterDiagnostics diagnostics() const;

  const QString& cloudBase() const { return cloudBase_; }

  // The history as stored: a property list (binary or XML) of the record.
  // Throws tidewick::Error when it is no such record.
  static UpdaterDiagnostics decodeHistory(const QByteArray& bytes);

 Q_SIGNALS:
  void inProgressChanged();
  void statusChanged();
  void installsAutomaticallyChanged();

 private:
  void restore(const UpdaterDiagnostics& history);

  platform::Preferences& preferences_;
  bool inProgress_ = false;
  std::optional<QString> status_;
  bool installsAutomatically_ = true;
  QString cloudBase_;
  std::optional<UpdaterCheck> lastCheck_;
  std::optional<UpdaterCheck> lastBlock_;
  std::optional<std::int64_t> lastFeedRequestAt_;
  std::optional<bool> historyUnavailable_;
};
