// Start-up of the desktop program: the application context on its large-stack thread, the shell, and the setup
// hook that brings up the data directory, the single-instance lock, the managed state, the window and the
// background work.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/appearance_watcher.hpp"
#include "app/command_table.hpp"
#include "app/shell/shell.hpp"
#include "app/startup.hpp"
#include "backup/directory_move.hpp"
#include "cloud/session/cloud_init.hpp"
#include "core/clock.hpp"
#include "data_dir/data_directory.hpp"
#include "db/storage.hpp"
#include "platform/core_dumps.hpp"
#include "platform/registry_store.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"
#include "single_instance/activation_socket.hpp"

namespace tw::shell {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextSlot {
  std::optional<AppContext> context;
};

void* build_context(void* data) {
  pthread_setname_np(pthread_self(), "create-context");
  auto* slot = static_cast<ContextSlot*>(data);
  try {
    slot->context = create_app_context();
  } catch (...) {
    slot->context.reset();
  }
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it: the only thread the program
// ever joins.
AppContext create_context_on_large_stack() {
  ContextSlot slot;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, &build_context, &slot);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(created) << " (os error " << created
              << ")\n";
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::cerr << "the generated application context failed during its creation\n";
    std::_Exit(101);
  }
  return *slot.context;
}

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The setup hook. Every failure ends the process inside it; a second start on a running data directory ends
// here with exit code 0.
void setup_app(Shell& shell, App& app, const Environment& env, const AppContext& context, bool automation,
               std::optional<Instance>& instance_slot) {
  auto default_dir = default_data_directory(env, context.identifier);
  if (!default_dir) show_startup_failure(default_dir.error().text());
  auto registry = RegistryStore::for_user(env);
  if (!registry) show_startup_failure(registry.error().text());

  const auto socket_dir = activation_socket_dir(env);
  SocketWindowFinder finder(socket_dir ? *socket_dir : std::filesystem::path());
  SteadyTicker ticker;
  DataDirectoryOutcome outcome = lock_data_directory(
      [&]() -> std::expected<std::filesystem::path, std::string> {
        return read_data_directory_setting(*registry, *default_dir);
      },
      [&](const std::filesystem::path& data_dir) {
        return single_instance_step(data_dir, InstancePorts{finder, ticker, &show_already_running_notice});
      });
  if (std::holds_alternative<AlreadyRunning>(outcome)) exit_process(0);
  if (auto* failed = std::get_if<InstanceFailed>(&outcome)) show_startup_failure(failed->text);
  auto& locked = std::get<DataDirectoryLocked>(outcome);
  instance_slot.emplace(std::move(locked.instance));
  const std::string class_name = instance_slot->class_name;

  auto db = open_storage(locked.data_dir);
  if (!db) show_startup_failure(open_storage_failure_text(locked.data_dir, db.error()));
  recover_interrupted_move(**db, &*registry);
  app.manage(std::shared_ptr<Db>(std::move(*db)));
  app.manage(init_cloud_state(app, env, cloud_options_for(env, automation)));

  // GTK has no backdrop material: the window stays opaque whatever the material would be.
  if (auto created = shell.create_main_window(class_name); !created) show_startup_failure(created.error());
  if (socket_dir) {
    shell.serve_activation(*socket_dir, class_name);
  } else {
    std::cerr << "could not serve window activation: " << socket_dir.error().text() << "\n";
  }

  spawn_cloud_sync_once(app);
  spawn_cloud_sync_loop(app);
  start_appearance_watcher(app);
}

}  // namespace

AppContext create_app_context() {
  AppContext context;
  context.product_name = "Tarnwick";
  context.version = kPackageVersion;
  context.identifier = kAppIdentifier;
  context.assets = &embedded::frontend_assets();
  for (const EmbeddedFile& file : embedded::bridge_script()) {
    if (file.name == "bridge.js") context.bridge_script = file.bytes;
    if (file.name == "bridge_channel.js") context.bridge_channel_script = file.bytes;
  }
  return context;
}

void run(int argc, char** argv) {
  // Before anything holds a secret in memory.
  limit_core_dumps(Environment::from_process());
  const AppContext context = create_context_on_large_stack();

  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }

  // These live until the process ends; the process never unwinds them, because detached tasks may still use them.
  auto* runtime = new Runtime();
  auto* app = new App(*runtime, system_clock());
  app->set_commands(command_table());
  auto* env = new Environment(Environment::from_process());
  auto* instance = new std::optional<Instance>();

  Shell* shell_ref = nullptr;
  ShellConfig config;
  config.automation = automation;
  config.setup = [&shell_ref, app, env, instance, context, automation] {
    setup_app(*shell_ref, *app, *env, context, automation, *instance);
  };
  config.window_event = [app](std::string_view label, WindowEvent event) {
    if (window_event_starts_cloud_sync(label, event)) spawn_cloud_sync_once(*app);
  };

  auto built = Shell::build(*app, context, std::move(config), *env);
  if (!built) show_startup_failure(built.error());
  Shell* shell = built->release();
  shell_ref = shell;

  const bool restart = shell->run();
  if (restart) {
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    std::cerr << "could not restart Tarnwick: " << std::strerror(errno) << "\n";
    exit_process(1);
  }
  exit_process(0);
}

}  // namespace tw::shell
