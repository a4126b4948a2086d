#include "app/model/transcription/transcription_settings.hpp"

#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>

#include "app/model/common/json_fields.hpp"
#include "common/error.hpp"

namespace {

struct ByteUnit {
  const char* name;
  int digits;  // fraction digits shown at most
};

// Larger units carry more digits, so a size reads about as precisely whichever unit it gets.
constexpr ByteUnit kByteUnits[] = {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}};

}  // namespace

QString fileByteCount(std::int64_t bytes, const QLocale& locale) {
  if (bytes == 0) return QStringLiteral("Zero KB");
  const QString sign = bytes < 0 ? locale.negativeSign() : QString();
  // In double, so the most negative value has a magnitude too.
  const double magnitude = std::fabs(static_cast<double>(bytes));
  if (magnitude < 1000) {
    const auto count = static_cast<qlonglong>(magnitude);
    return sign + locale.toString(count) + (count == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
  }
  double value = magnitude / 1000;
  for (std::size_t unit = 0;; ++unit) {
    const double scale = std::pow(10.0, kByteUnits[unit].digits);
    const double rounded = std::round(value * scale) / scale;
    // 999,999 bytes round to 1000 KB: that is 1 MB.
    if (rounded < 1000 || unit + 1 == std::size(kByteUnits)) {
      return sign + locale.toString(rounded, 'f', QLocale::FloatingPointShortest) + u' ' +
             QLatin1String(kByteUnits[unit].name);
    }
    value /= 1000;
  }
}

const std::array<TranscriptionLanguage, 12> TranscriptionSettings::languages = {{
    {QStringLiteral("auto"), QStringLiteral("Detect language")},
    {QStringLiteral("en"), QStringLiteral("English")},
    {QStringLiteral("es"), QStringLiteral("Spanish")},
    {QStringLiteral("fr"), QStringLiteral("French")},
    {QStringLiteral("de"), QStringLiteral("German")},
    {QStringLiteral("it"), QStringLiteral("Italian")},
    {QStringLiteral("pt"), QStringLiteral("Portuguese")},
    {QStringLiteral("ja"), QStringLiteral("Japanese")},
    {QStringLiteral("zh"), QStringLiteral("Chinese")},
    {QStringLiteral("ko"), QStringLiteral("Korean")},
    {QStringLiteral("ar"), QStringLiteral("Arabic")},
    {QStringLiteral("hi"), QStringLiteral("Hindi")},
}};

TranscriptionSettings::Status TranscriptionSettings::Status::fromJson(const tidewick::Json& object) {
  json_fields::requireObject(object, "Status");
  Status status;
  status.enabled = json_fields::requiredBool(object, "enabled");
  status.language = json_fields::requiredString(object, "language");
  status.downloadBytes = json_fields::requiredInt64(object, "downloadBytes");
  return status;
}

std::optional<TranscriptionSettings::Status> TranscriptionSettings::decodeStatus(const QByteArray& reply) {
  // The agent prints these keys in camelCase itself: they are read as they are.
  try {
    return Status::fromJson(
        tidewick::parse_json(std::string_view(reply.constData(), static_cast<std::size_t>(reply.size()))));
  } catch (const tidewick::Error&) {
    return std::nullopt;
  }
}

QString TranscriptionSettings::downloadInformativeText(std::int64_t downloadBytes) {
  return QStringLiteral("Downloads ") + fileByteCount(downloadBytes) +
         QStringLiteral(" for local transcription. Transcripts are included with voice messages synced to your CRM.");
}

TranscriptionSettings::TranscriptionSettings(ReviewCommandRunner& runner, platform::ModalAlert& alert, QObject* parent)
    : QObject(parent), runner_(runner), alert_(alert) {}

void TranscriptionSettings::refresh(Done done) {
  if (busy_) {
    if (done) done();
    return;
  }
  // A read out whose answer will still count is joined rather than run again.
  if (statusRead_ && statusRead_->sequence > applied_) {
    statusRead_->callers->push_back(std::move(done));
    return;
  }
  const std::uint64_t sequence = begin();
  auto callers = std::make_shared<std::vector<Done>>(1, std::move(done));
  statusRead_ = StatusRead{sequence, callers};
  run(
      {QStringLiteral("status")},
      [this, sequence, callers](const ReviewOutcome<QByteArray>& reply) {
        if (statusRead_ && statusRead_->sequence == sequence) statusRead_.reset();
        if (admit(sequence)) {
          const std::optional<Status> status = reply.ok() ? decodeStatus(reply.value()) : std::nullopt;
          if (status) {
            apply(*status);
          } else {
            setError(kUnavailableError);
          }
        }
        for (const Done& caller : *callers) {
          if (caller) caller();
        }
      },
      ReviewCommandRunner::kReadRunLimit);
}

void TranscriptionSettings::setEnabled(bool on, Done done) {
  if (busy_) {
    if (done) done();
    return;
  }
  QStringList arguments{QStringLiteral("disable")};
  if (on) {
    if (!downloadBytes_) {
      setError(kCheckAgainError);
      if (done) done();
      return;
    }
    const std::optional<int> answer =
        alert_.runModal({kDownloadMessage, downloadInformativeText(*downloadBytes_), {kDownloadButton, kCancelButton}});
    // The alert waits in an event loop: a change may have started meanwhile.
    if (answer != 0 || busy_) {
      if (done) done();
      return;
    }
    arguments = {QStringLiteral("enable"), language_, QStringLiteral("--apply")};
  }
  change(arguments, std::move(done));
}

void TranscriptionSettings::setLanguage(const QString& code, Done done) {
  if (!enabled_ || busy_) {
    if (done) done();
    return;
  }
  change({QStringLiteral("enable"), code, QStringLiteral("--apply")}, std::move(done));
}

void TranscriptionSettings::change(const QStringList& arguments, Done done) {
  const std::uint64_t sequence = begin();
  setBusy(true);
  setError(std::nullopt);
  // No time limit: enabling downloads the component and lasts as long as that takes.
  run(arguments, [this, sequence, done = std::move(done)](const ReviewOutcome<QByteArray>& reply) mutable {
    // Nothing starts while busy, so nothing later can have been applied yet;
    // admitting the answer drops status reads still out from before it.
    admit(sequence);
    if (!reply.ok()) {
      setError(kConfigureError);
      setBusy(false);
      if (done) done();
      return;
    }
    setBusy(false);
    // An error here came from a status read that started before the change
    // and failed during it: that text stays, and no read follows.
    if (error_) {
      if (done) done();
      return;
    }
    refresh(std::move(done));
  });
}

void TranscriptionSettings::run(const QStringList& arguments, ReviewCommandRunner::Done<QByteArray> done,
                                ReviewCommandRunner::Limit limit) {
  runner_.runNative(QStringList{QStringLiteral("transcription")} + arguments, std::nullopt, this, std::move(done),
                    limit);
}

bool TranscriptionSettings::admit(std::uint64_t sequence) {
  if (sequence < applied_) return false;
  applied_ = sequence;
  return true;
}

void TranscriptionSettings::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  Q_EMIT busyChanged();
}

void TranscriptionSettings::setError(std::optional<QString> error) {
  if (error_ == error) return;
  error_ = std::move(error);
  Q_EMIT errorChanged();
}

void TranscriptionSettings::apply(const Status& status) {
  if (enabled_ != status.enabled) {
    enabled_ = status.enabled;
    Q_EMIT enabledChanged();
  }
  if (language_ != status.language) {
    language_ = status.language;
    Q_EMIT languageChanged();
  }
  downloadBytes_ = status.downloadBytes;
  setError(std::nullopt);
}
