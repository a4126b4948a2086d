#include "app/platform/keychain_linux.hpp"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>
#include <type_traits>

namespace platform {

namespace {

struct Outcome {
  KeychainStatus status = KeychainStatus::failed;
  QByteArray data;
};

KeychainStatus statusOf(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoError:
      return KeychainStatus::ok;
    case QKeychain::EntryNotFound:
      return KeychainStatus::notFound;
    default:
      return KeychainStatus::failed;
  }
}

// Starts `job` and waits for it at most `limit`. The outcome is taken inside
// the finished signal: the job deletes itself afterwards. A job still running
// at the limit is left to finish and delete itself later, because libsecret
// still holds it; its late answer goes nowhere.
template <class Job>
Outcome run(Job* job, std::chrono::milliseconds limit) {
  job->setInsecureFallback(false);
  job->setAutoDelete(true);
  Outcome outcome;
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&outcome, &loop](QKeychain::Job* done) {
    outcome.status = statusOf(done->error());
    if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>) {
      if (outcome.status == KeychainStatus::ok) outcome.data = static_cast<Job*>(done)->binaryData();
    }
    loop.quit();
  });
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  job->start();
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  return outcome;
}

}  // namespace

KeychainRead SecretServiceKeychain::read(const QString& service, const QString& account) {
  auto* job = new QKeychain::ReadPasswordJob(service);
  job->setKey(account);
  Outcome outcome = run(job, limit_);
  return {outcome.status, std::move(outcome.data)};
}

KeychainStatus SecretServiceKeychain::write(const QString& service, const QString& account, const QByteArray& data) {
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setKey(account);
  job->setBinaryData(data);
  const KeychainStatus status = run(job, limit_).status;
  // Storing replaces the item; "not found" cannot mean anything here.
  return status == KeychainStatus::ok ? status : KeychainStatus::failed;
}

KeychainStatus SecretServiceKeychain::remove(const QString& service, const QString& account) {
  auto* job = new QKeychain::DeletePasswordJob(service);
  job->setKey(account);
  return run(job, limit_).status;
}

}  // namespace platform
