#include "cloud/mod.hpp"

namespace tw {

std::shared_ptr<Cloud> init_cloud_state(App&) {
  // No signed-in session can exist before the cloud client is built, so there is no device id yet.
  return std::make_shared<Cloud>();
}

}  // namespace tw
