// What the last passive read of the sender pop-up in Messages Settings found,
// and the addresses the pop-up offers.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/model/common/messages_settings_failure.hpp"

namespace MessagesSettingsSender {

// The addresses the sender pop-up offers, in menu order, and the one it shows
// as chosen: at least one, all distinct and non-empty, the chosen among them.
class Options {
 public:
  // The list, or the options failure when it breaks one of the rules above.
  static std::variant<Options, Failure> make(const QString& selected, const std::vector<QString>& addresses);

  const QString& selected() const { return selected_; }
  const std::vector<QString>& addresses() const { return addresses_; }

  friend bool operator==(const Options&, const Options&) = default;

 private:
  Options(QString selected, std::vector<QString> addresses)
      : selected_(std::move(selected)), addresses_(std::move(addresses)) {}

  QString selected_;
  std::vector<QString> addresses_;
};

using OptionsResult = std::variant<Options, Failure>;

}  // namespace MessagesSettingsSender

// One passive read: the address the pop-up shows, or why it could not be read.
using SenderReadResult = std::variant<QString, MessagesSettingsSender::Failure>;

struct SettingsSenderObservation {
  struct Selection {
    QString address;
    std::int64_t at = 0;
    friend bool operator==(const Selection&, const Selection&) = default;
  };

  // An address read this recently stands for the sending identity.
  static constexpr std::int64_t kFreshForMs = 120'000;
  // A read (either outcome) this recent makes the next one wait.
  static constexpr std::int64_t kRereadAfterMs = 60'000;

  std::optional<SenderReadResult> result;
  std::int64_t checkedAt = 0;  // ms since 1970
  std::optional<Selection> lastSelection;

  friend bool operator==(const SettingsSenderObservation&, const SettingsSenderObservation&) = default;

  // Keeps the outcome of a read made at `at`; a failure keeps the last known address.
  void record(const SenderReadResult& read, std::int64_t at);
  // The address of the last read when it succeeded less than two minutes before `at`.
  std::optional<QString> currentAddress(std::int64_t at) const;
  // Whether the periodic refresh should read the pop-up again. A Mac whose
  // account file names the sender is never read on the periodic refresh.
  bool needsPassiveRead(std::int64_t at, bool accountSenderMissing) const;
};
