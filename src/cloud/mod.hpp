#pragma once
// The managed cloud state. Start-up builds it right after `Db` and it lives until the process ends. For now it
// holds only what the rest of the program reads without the cloud lock: this installation's device id, fixed
// when the state is built.
#include <memory>
#include <optional>
#include <string>

namespace tw {

class App;

class Cloud {
 public:
  // `device_id`: a canonical lower-case hyphenated UUID, or none.
  explicit Cloud(std::optional<std::string> device_id = std::nullopt) : device_id_(std::move(device_id)) {}

  const std::optional<std::string>& device_id() const { return device_id_; }

 private:
  std::optional<std::string> device_id_;
};

// Builds the cloud state of the application. Never fails: configuration and cloud-file problems are kept
// inside the state and reported by the cloud commands.
std::shared_ptr<Cloud> init_cloud_state(App& app);

}  // namespace tw
