#pragma once
// The shell facilities of the main window that the page calls through window.tarnwick.shell: the native open and
// save dialogs (GtkFileChooserNative), the window theme, and the close guard that refuses the window's close
// request while the page holds it (announcing each refused request with "close-requested"). Any other close
// request first gives the page the chance to save what it holds: it is announced with "before-close", and the
// window closes when the page answers "close_ready", or after kCloseWait at the latest (a page that hangs or
// never listens must not keep the window open). Under automation the next dialogs can be answered from a queue
// of preset answers instead of being shown. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell_commands.hpp"
#include "runtime/dispatcher.hpp"

namespace tw::shell {

class Facilities {
 public:
  struct Hooks {
    std::function<bool()> system_prefers_dark;                          // the system's light/dark setting now
    std::function<void(std::string_view event, std::string_view payload_json)> emit;  // an event to the page
  };

  Facilities(bool automation, Hooks hooks);
  ~Facilities();
  Facilities(const Facilities&) = delete;
  Facilities& operator=(const Facilities&) = delete;

  // Connects the window's close request and the view's process and load signals. Call once.
  void attach(GtkWindow* window, WebKitWebView* view);

  // Runs one page message and answers it exactly once through `reply` (at once, or when a dialog closes).
  void handle(std::string_view message, std::function<void(Answer)> reply);

  // Whether the window's close request is refused now.
  bool holding_close() const { return hold_; }

  // The longest the window waits for the page's "close_ready" after a close request.
  static constexpr guint kCloseWaitMs = 2000;

 private:
  struct Dialog;
  Answer set_theme(const SetThemeRequest& request);
  void show_dialog(GtkFileChooserAction action, const std::optional<std::string>& title,
                   const std::optional<std::string>& default_path, const std::vector<FileFilter>& filters,
                   std::function<void(Answer)> reply);
  static void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_close_wait_over(gpointer data);
  // Lets the pending close go on: the next close request passes, and one is made now.
  void release_close();
  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  bool automation_;
  Hooks hooks_;
  GtkWindow* window_ = nullptr;
  bool hold_ = false;
  guint close_wait_ = 0;       // the timer of a close request waiting for the page; 0 when none waits
  bool close_released_ = false;  // the page answered (or the wait ran out): the window closes
  Dialog* open_dialog_ = nullptr;
  std::deque<std::optional<std::string>> preset_answers_;
};

}  // namespace tw::shell
