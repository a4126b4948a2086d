// The transcription settings against the built agent, with the voice
// component served by the agent tests' local object store and model hub.
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agent/tests/transcription/voice_fixture.hpp"
#include "app/model/transcription/transcription_settings.hpp"
#include "app/platform/fakes/fake_clock.hpp"
#include "app/platform/fakes/fake_modal_alert.hpp"
#include "app/platform/process_launcher.hpp"
#include "app/tests/helpers/qstring_printer.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts one operation and waits (in real time) for its end.
template <class Call>
bool settle(Call call, std::chrono::milliseconds patience = 120s) {
  bool ended = false;
  QEventLoop loop;
  QTimer::singleShot(patience, &loop, &QEventLoop::quit);
  call([&] {
    ended = true;
    loop.quit();
  });
  if (!ended) loop.exec();
  return ended;
}

// The built agent in a bundle of its own whose manifest names `component`,
// served by the voice stand-in, run by the app's runner for a home of its own
// (TIDEWICK_CONFIG_DIR pointing elsewhere, which the runner removes).
struct Installation {
  explicit Installation(const voicetest::Component& component) : manifest(component.manifest()) {
    store.serve(component, manifest);
    bundle.write_manifest(manifest);
  }

  TranscriptionSettings& settings() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
    environment.insert(QStringLiteral("TIDEWICK_CONFIG_DIR"), QString::fromStdString(elsewhere.path().string()));
    environment.remove(QStringLiteral("TIDEWICK_TEST_CODESIGN"));
    const fs::path bundlePath = bundle.agent().parent_path().parent_path().parent_path();
    runner = std::make_unique<ReviewCommandRunner>(QString::fromStdString(bundlePath.string()), environment, clock,
                                                   processes);
    alert.answer = 0;
    model = std::make_unique<TranscriptionSettings>(*runner, alert);
    return *model;
  }

  voicetest::Store store;  // before the manifest: it names the store's address
  transcription::Manifest manifest;
  voicetest::Bundle bundle;
  testkit::TempDir home;
  testkit::TempDir elsewhere;
  platform::FakeClock clock;
  platform::QtProcessLauncher processes;
  platform::FakeModalAlert alert;
  std::unique_ptr<ReviewCommandRunner> runner;
  std::unique_ptr<TranscriptionSettings> model;
};

TEST(TranscriptionEndToEnd, StatusThenEnableWithTheConfirmation) {
  Installation installation(voicetest::Component::standard());
  const transcription::Manifest& manifest = installation.manifest;
  const testkit::TempDir& home = installation.home;
  TranscriptionSettings& settings = installation.settings();

  ASSERT_TRUE(settle([&](auto done) { settings.refresh(done); }));
  EXPECT_FALSE(settings.enabled());
  EXPECT_EQ(settings.language(), QStringLiteral("auto"));
  EXPECT_EQ(settings.error(), std::nullopt);

  ASSERT_TRUE(settle([&](auto done) { settings.setEnabled(true, done); }));
  std::int64_t downloadBytes = static_cast<std::int64_t>(manifest.size);
  for (const auto& [place, entry] : manifest.downloads) downloadBytes += static_cast<std::int64_t>(entry.size);
  ASSERT_EQ(installation.alert.requests.size(), 1u);
  EXPECT_EQ(installation.alert.requests[0].informative, TranscriptionSettings::downloadInformativeText(downloadBytes));
  EXPECT_FALSE(settings.busy());
  // Signed by the maker's key: the install completes.
  EXPECT_TRUE(settings.enabled());
  EXPECT_EQ(settings.error(), std::nullopt);

  // The agent fetched the package, and kept to the app's folder.
  bool fetched = false;
  for (const testkit::ReceivedHead& request : installation.store.server().requests()) {
    fetched = fetched || request.target == voicetest::target_of(manifest.url);
  }
  EXPECT_TRUE(fetched);
  EXPECT_TRUE(fs::exists(home.path() / ".tidewick/transcription.json"));
  EXPECT_TRUE(fs::is_empty(installation.elsewhere.path()));

  // Read again, the agent's state agrees with what the model showed.
  ASSERT_TRUE(settle([&](auto done) { settings.refresh(done); }));
  EXPECT_TRUE(settings.enabled());
  EXPECT_EQ(settings.language(), QStringLiteral("auto"));
  EXPECT_EQ(settings.error(), std::nullopt);
}

TEST(TranscriptionEndToEnd, AComponentSignedByAnotherTeamIsRefused) {
  Installation installation(voicetest::Component::standard(testkit::Signer::other_team));
  const fs::path config = installation.home.path() / ".tidewick";
  TranscriptionSettings& settings = installation.settings();

  ASSERT_TRUE(settle([&](auto done) { settings.refresh(done); }));
  ASSERT_TRUE(settle([&](auto done) { settings.setEnabled(true, done); }));
  EXPECT_FALSE(settings.enabled());
  EXPECT_EQ(settings.error(), TranscriptionSettings::kConfigureError);
  EXPECT_FALSE(fs::exists(config / "transcription.json"));
  EXPECT_TRUE(!fs::exists(config / "components") || fs::is_empty(config / "components"));
}

}  // namespace
