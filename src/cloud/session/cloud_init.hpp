#pragma once
// Building the managed cloud state at start-up. Start-up registers `Db` first and then the result of
// `init_cloud_state`, which never fails: a missing or invalid configuration, an unusable cloud folder, a
// cloud.lock held by another process or an unreadable settings.json stays inside the state and the cloud
// commands report it; an unreadable session.bin leaves the installation signed out with the flag set.
#include <memory>

#include "cloud/base/config.hpp"
#include "cloud/base/http_client.hpp"
#include "cloud/base/state.hpp"

namespace tw {

class App;
class Environment;

struct CloudOptions {
  ProjectPair builtin = builtin_project_pair();
  HttpClientOptions http;              // tests hand in their own CA and shorter timeouts
  std::shared_ptr<Sleeper> sleeper;    // the system's when none
};

inline constexpr std::string_view kCloudFolderName = "cloud";

// The options of the program's own cloud state. Only a run under WebKit automation (a test that drives the
// real program against a loopback fake of the service) trusts the CA file named by TARNWICK_TEST_CA_FILE in
// place of the system store; any other run ignores the variable.
CloudOptions cloud_options_for(const Environment& env, bool automation);

// Runs the steps in order: configuration; cloud folder (<local application data>/app.tarnwick.desktop/cloud,
// 0700, owned by this user, never a link); cloud.lock without waiting; settings.json (created from the
// journal's `deviceId` setting when missing); session.bin (only with a valid configuration).
std::shared_ptr<Cloud> init_cloud_state(App& app, const Environment& env, CloudOptions options = {});

}  // namespace tw
