#pragma once
// What the program's host (the GTK shell) offers the commands and background work: the user's registry store,
// readings of the desktop, the web-view windows and a restart. Tests hand in fakes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.hpp"
#include "runtime/cache_eviction.hpp"

namespace tw {

class Host {
 public:
  virtual ~Host() = default;

  // The user's registry store; none when its folder cannot be determined.
  virtual const RegistryStore* registry() const = 0;
  // Whether the system's power saver is on.
  virtual bool battery_saver() const = 0;
  // The desktop's colour-scheme preference: true for dark, false for anything else, none when unreadable.
  virtual std::optional<bool> desktop_prefers_dark() const = 0;

  // The labels of the windows that hold a web view ("main" while the main window exists).
  virtual std::vector<std::string> webview_windows() const = 0;
  // Asks the main thread to clear the caches of the labelled window's web view and to send the outcome through
  // `sender`. Refused (with the shell's error text) when the window is gone.
  virtual std::expected<void, std::string> request_cache_eviction(std::string_view label, EvictionSender sender) = 0;

  // Ends the event loop and starts the program anew with the same arguments.
  virtual void request_restart() = 0;
};

}  // namespace tw
