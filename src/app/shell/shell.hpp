#pragma once
// The GTK 3 + WebKitGTK shell: one window with one web view showing the app's own page (tw-app://localhost),
// the command bridge between that page and the dispatcher, events to the page, the "tw-attachment" scheme, cache
// clearing, the activation socket's window control, and restart. Everything GTK happens on the main thread;
// other threads reach it only through the main context.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.hpp"
#include "app/startup.hpp"
#include "core/embedded.hpp"
#include "platform/environment.hpp"

namespace tw {
class App;
class Host;
}  // namespace tw

namespace tw::embedded {
// The page scripts of the bridge (src/app/shell/bridge.js and bridge_channel.js).
std::span<const EmbeddedFile> bridge_script();
// The program's icon as PNG files of 48 and 128 pixels (icons/tarnwick-*.png).
std::span<const EmbeddedFile> app_icon();
}  // namespace tw::embedded

namespace tw::shell {

// The application context: configuration and the embedded front end.
struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  const AssetTable* assets = nullptr;  // the embedded front end
  std::string_view bridge_script;          // the page's world: window.tarnwick
  std::string_view bridge_channel_script;  // the bridge's own world: the message handlers
};

AppContext create_app_context();

struct ShellConfig {
  bool automation = false;  // WebKit automation for WebKitWebDriver, only on an explicit flag
  std::function<void()> setup;
  std::function<void(std::string_view label, WindowEvent event)> window_event;
};

class Shell {
 public:
  // Opens the display and prepares the web context (schemes, bridge, automation); the error is the shell's text.
  static std::expected<std::unique_ptr<Shell>, std::string> build(App& app, AppContext context, ShellConfig config,
                                                                  const Environment& env);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // What the commands reach of the shell; installed into the App by `build`.
  std::shared_ptr<Host> host() const;

  // Creates the main window ("main", the index page, title, sizes) with `class_name` as its WM class.
  std::expected<void, std::string> create_main_window(const std::string& class_name);

  // Lets a second start find and raise the main window through the class's socket in `socket_dir`.
  void serve_activation(const std::filesystem::path& socket_dir, const std::string& class_name);

  // Runs the setup hook and then the event loop until the main window closes. Answers true when a restart
  // was requested.
  bool run();

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes "Tarnwick 启动失败", the text and line feeds to standard error, shows the text in an error box when a
// display can be opened, and ends the process with exit code 1.
[[noreturn]] void show_startup_failure(std::string_view text);

// The whole program: builds the context, the shell and the managed state, runs the window, and ends the process
// (or restarts it). Never returns.
[[noreturn]] void run(int argc, char** argv);

// The already-running notice, when a display can be opened; returns when it was closed.
void show_already_running_notice();

}  // namespace tw::shell
