/*
 * Hands out activities that raise a shared counter while they live, and logs each reason. The
 * counter is a shared_ptr, so an activity dropped after its FakeKeepAwake still decrements live
 * storage.
 */
#include "app/platform/fakes/fake_keep_awake.hpp"

namespace platform {

namespace {

class Counted final : public KeepAwakeActivity {
 public:
  explicit Counted(std::shared_ptr<int> active) : active_(std::move(active)) { ++*active_; }
  ~Counted() override { --*active_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::shared_ptr<int> active_;
};

}  // namespace

std::unique_ptr<KeepAwakeActivity> FakeKeepAwake::begin(const QString& reason) {
  reasons << reason;
  return std::make_unique<Counted>(active_);
}

}  // namespace platform
