/*
 * Opens domains as light views that read and write straight into the owning FakePreferences' map
 * by name. Several views of one domain, and the test itself, therefore see the same data. Each
 * view holds a reference to its owner, which must outlive it.
 */
#include "app/platform/fakes/fake_preferences.hpp"

#include <utility>

namespace platform {

namespace {

class FakeDomain final : public PreferencesDomain {
 public:
  FakeDomain(FakePreferences& owner, QString name) : owner_(owner), name_(std::move(name)) {}

  std::optional<PlistValue> value(const QString& key) const override {
    const auto domain = owner_.domains.find(name_);
    // A domain never written reads as empty rather than failing; setValue and remove create it on
    // first use.
    if (domain == owner_.domains.end()) return std::nullopt;
    const auto found = domain->second.find(key);
    if (found == domain->second.end()) return std::nullopt;
    return found->second;
  }

  bool setValue(const QString& key, const PlistValue& value) override {
    if (!owner_.writable) return false;
    owner_.domains[name_][key] = value;
    return true;
  }

  bool remove(const QString& key) override {
    if (!owner_.writable) return false;
    owner_.domains[name_].erase(key);
    return true;
  }

 private:
  FakePreferences& owner_;
  QString name_;
};

}  // namespace

std::unique_ptr<PreferencesDomain> FakePreferences::domain(const QString& name) {
  if (unopenable.count(name) != 0) return nullptr;
  return std::make_unique<FakeDomain>(*this, name);
}

}  // namespace platform
