// The confirmation loop of a selection, on the interface work it is given.
#include <algorithm>
#include <memory>
#include <utility>

#include "app/model/messages_setup/messages_settings_sender.hpp"

namespace MessagesSettingsSender {

namespace {

using Kind = Failure::Kind;

constexpr int kConfirmAttempts = 15;

// One look of the confirmation loop, after its pause; `left` looks remain
// after this one.
void confirm(const QString& address, std::shared_ptr<Confirmation> steps, int left,
             std::function<void(SenderReadResult)> done) {
  steps->pause([address, steps, left, done = std::move(done)] {
    const auto seen = steps->observe();
    if (const Failure* failure = std::get_if<Failure>(&seen)) return done(*failure);
    if (std::get<std::optional<QString>>(seen) == address) return done(address);
    if (left == 0) return done(Failure{Kind::verification});
    confirm(address, steps, left - 1, done);
  });
}

}  // namespace

void apply(const QString& address, const Options& options, Confirmation steps,
           std::function<void(SenderReadResult)> done) {
  const auto& offered = options.addresses();
  if (std::find(offered.begin(), offered.end(), address) == offered.end()) return done(Failure{Kind::selection});
  // Pressed once only; after that Messages is only watched.
  if (const auto failure = steps.press()) return done(*failure);
  confirm(address, std::make_shared<Confirmation>(std::move(steps)), kConfirmAttempts - 1, std::move(done));
}

}  // namespace MessagesSettingsSender
