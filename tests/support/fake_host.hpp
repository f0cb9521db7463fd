#pragma once
// A Host for tests: a registry store of the test's choosing, fixed desktop readings, and web-view windows whose
// cache clearing the test drives by hand.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/host.hpp"

namespace tw::test {

class FakeHost final : public Host {
 public:
  const RegistryStore* registry() const override { return store ? &*store : nullptr; }
  bool battery_saver() const override { return power_saver; }
  std::optional<bool> desktop_prefers_dark() const override { return prefers_dark; }
  std::vector<std::string> webview_windows() const override { return windows; }
  std::expected<void, std::string> request_cache_eviction(std::string_view label, EvictionSender sender) override {
    requested.emplace_back(label);
    if (on_eviction) return on_eviction(label, sender);
    return {};
  }
  void request_restart() override { ++restarts; }

  std::optional<RegistryStore> store;
  bool power_saver = false;
  std::optional<bool> prefers_dark;
  std::vector<std::string> windows;
  // What the "main thread" does with a request; without it the request is accepted and never answered.
  std::function<std::expected<void, std::string>(std::string_view, const EvictionSender&)> on_eviction;
  std::vector<std::string> requested;
  int restarts = 0;
};

}  // namespace tw::test
