// The app's shell over the model on the fake platform, made as the app makes it.
#pragma once

#include <memory>

#include "app/model/agent/review_command_runner.hpp"
#include "app/model/transcription/transcription_settings.hpp"
#include "app/platform/fakes/fake_contacts.hpp"
#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/tests/helpers/app_model_fixture.hpp"
#include "app/ui/shell/app_delegate.hpp"

namespace app_model_test {

class ShellFixture : public AppModelFixture {
 protected:
  // Starts the model and makes the shell with its status item and panel.
  AppDelegate& shell(bool trayHost) {
    delegate_.reset();
    start();
    runner_ = std::make_unique<ReviewCommandRunner>(bundle(), environment.forChild(), clock, processes);
    transcription_ = std::make_unique<TranscriptionSettings>(*runner_, alert_);
    delegate_ = std::make_unique<AppDelegate>(model(), clock, updater, *transcription_, *runner_, contacts_, https,
                                              workspace, trayHost);
    delegate_->installStatusItem();
    return *delegate_;
  }
  ~ShellFixture() override { delegate_.reset(); }

 private:
  platform::FakeModalAlert alert_;
  platform::FakeContacts contacts_;
  std::unique_ptr<ReviewCommandRunner> runner_;
  std::unique_ptr<TranscriptionSettings> transcription_;
  std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace app_model_test
