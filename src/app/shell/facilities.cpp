/*
 * Answers the page's shell requests (file dialogs, window theme, close guard, preset dialog
 * answers) and mediates closing the window. A request's reply is called once: at once, or for a
 * shown dialog when the dialog responds or the object is destroyed. Only one dialog exists at a
 * time, held in open_dialog_. A close runs in steps: delete-event either refuses while the page
 * holds, or emits the before-close event and starts a timer. The page's close-ready reply or the
 * timer then calls release_close, which closes again, and this time delete-event lets the close
 * through.
 */
#include "app/shell/facilities.hpp"

#include <filesystem>
#include <system_error>

#include "core/json.hpp"

namespace tw::shell {

namespace {

template <class Fn>
GCallback callback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// "*.<extension>" matching the extension in any case ("*.[tT][aA]..."), as names on other systems often are.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const auto byte = static_cast<unsigned char>(c);
    if (g_ascii_isalpha(byte) != FALSE) {
      pattern += '[';
      pattern += static_cast<char>(g_ascii_tolower(byte));
      pattern += static_cast<char>(g_ascii_toupper(byte));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

Answer path_answer(const std::optional<std::string>& path) {
  return resolve_json(path ? Json(*path) : Json(nullptr));
}

}  // namespace

// Allocated per shown dialog and freed in exactly one place: the response handler, or the
// destructor if no response came.
struct Facilities::Dialog {
  Facilities* owner = nullptr;
  GtkFileChooserNative* native = nullptr;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::vector<FileFilter> filters;
  std::vector<GtkFileFilter*> gtk_filters;  // owned by the chooser; used to tell which one was active
  std::function<void(Answer)> reply;
};

Facilities::Facilities(bool automation, Hooks hooks) : automation_(automation), hooks_(std::move(hooks)) {}

Facilities::~Facilities() {
  // The pending timer is removed first so it cannot fire on a destroyed object. An unanswered
  // dialog still gets its reply, with null as if it were cancelled.
  if (close_wait_ != 0) g_source_remove(close_wait_);
  if (open_dialog_ != nullptr) {
    open_dialog_->reply(path_answer(std::nullopt));
    g_object_unref(open_dialog_->native);
    delete open_dialog_;
  }
}

void Facilities::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  g_signal_connect(window, "delete-event", callback(&on_delete_event), this);
  g_signal_connect(view, "web-process-terminated", callback(&on_web_process_terminated), this);
  g_signal_connect(view, "load-changed", callback(&on_load_changed), this);
}

void Facilities::handle(std::string_view message, std::function<void(Answer)> reply) {
  auto request = parse_shell_request(message, automation_);
  if (!request) {
    reply(reject_text(request.error()));
    return;
  }
  if (const auto* open = std::get_if<OpenDialogRequest>(&*request)) {
    show_dialog(open->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, open->title,
                open->default_path, open->filters, std::move(reply));
  } else if (const auto* save = std::get_if<SaveDialogRequest>(&*request)) {
    show_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, save->title, save->default_path, save->filters, std::move(reply));
  } else if (const auto* theme = std::get_if<SetThemeRequest>(&*request)) {
    reply(set_theme(*theme));
  } else if (const auto* guard = std::get_if<CloseGuardRequest>(&*request)) {
    hold_ = guard->hold;
    reply(resolve_json(Json(nullptr)));
  } else if (std::holds_alternative<CloseReadyRequest>(*request)) {
    reply(resolve_json(Json(nullptr)));
    // Only a waiting close goes on; an answer nobody asked for closes nothing.
    if (close_wait_ != 0) release_close();
  } else if (const auto* answers = std::get_if<DialogAnswersRequest>(&*request)) {
    // Preset answers queue up in order. Each later dialog request takes the oldest one instead of
    // showing a window.
    preset_answers_.insert(preset_answers_.end(), answers->answers.begin(), answers->answers.end());
    reply(resolve_json(Json(nullptr)));
  }
}

Answer Facilities::set_theme(const SetThemeRequest& request) {
  // With no theme named, the choice follows the desktop through the hook; any named theme other
  // than "dark" means light.
  const bool dark = request.theme ? *request.theme == "dark" : hooks_.system_prefers_dark();
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return reject_text("the window theme cannot be set: no GTK settings");
  // The web view's prefers-color-scheme follows this too, so a page on the system theme sees the same choice.
  g_object_set(settings, "gtk-application-prefer-dark-theme", static_cast<gboolean>(dark), nullptr);
  return resolve_json(Json(nullptr));
}

void Facilities::show_dialog(GtkFileChooserAction action, const std::optional<std::string>& title,
                             const std::optional<std::string>& default_path, const std::vector<FileFilter>& filters,
                             std::function<void(Answer)> reply) {
  // Preset answers are used before the open-dialog check, so they are served even while a real
  // dialog is up.
  if (!preset_answers_.empty()) {
    auto answer = std::move(preset_answers_.front());
    preset_answers_.pop_front();
    reply(path_answer(answer));
    return;
  }
  if (open_dialog_ != nullptr) {
    reply(reject_text("a file dialog is already open"));
    return;
  }
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* fallback_title = save ? "保存" : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "选择文件夹" : "打开";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title ? title->c_str() : fallback_title, window_,
                                                             action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  // The filters are copied because the request does not outlive this call, while the response
  // handler needs them to add the extension.
  auto* dialog = new Dialog{this, native, action, filters, {}, std::move(reply)};
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    dialog->gtk_filters.push_back(gtk_filter);
  }

  if (default_path) {
    const std::filesystem::path path(*default_path);
    std::error_code error;
    // For an existing directory, the dialog opens in it. For a save, the parent folder is used
    // when it exists, plus the file name. For an open, only an absolute file path is preselected;
    // anything else is ignored.
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error)) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (path.is_absolute()) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }

  open_dialog_ = dialog;
  g_signal_connect(native, "response", callback(&on_dialog_response), dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void Facilities::on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* dialog = static_cast<Dialog*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
      path = chosen;
      g_free(chosen);
    }
    // A saved path gets the extension of the active filter. If the active filter is not found
    // among ours, the first filter is used.
    if (path && dialog->action == GTK_FILE_CHOOSER_ACTION_SAVE && !dialog->filters.empty()) {
      const FileFilter* filter = &dialog->filters.front();
      GtkFileFilter* active = gtk_file_chooser_get_filter(chooser);
      for (std::size_t i = 0; i < dialog->gtk_filters.size(); ++i) {
        if (dialog->gtk_filters[i] == active) filter = &dialog->filters[i];
      }
      path = save_path_with_extension(std::move(*path), filter);
    }
  }
  // open_dialog_ is cleared and the reply moved out before the delete, so the reply runs after the
  // Dialog is gone and may open another dialog.
  dialog->owner->open_dialog_ = nullptr;
  auto reply = std::move(dialog->reply);
  g_object_unref(dialog->native);
  delete dialog;
  reply(path_answer(path));
}

gboolean Facilities::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Facilities*>(data);
  // A hold refuses every close, even one released earlier, and tells the page that a close was
  // asked for.
  if (self->hold_) {
    if (self->hooks_.emit) self->hooks_.emit(kCloseRequestedEvent, "null");
    return TRUE;  // refused
  }
  if (self->close_released_) return FALSE;
  // WebKitGTK gives the page no unload when the window goes: without asking, the words typed in the last
  // moments before the close (still in a debounced save) would be lost.
  if (self->close_wait_ == 0) {
    self->close_wait_ = g_timeout_add(kCloseWaitMs, &on_close_wait_over, self);
    if (self->hooks_.emit) self->hooks_.emit(kBeforeCloseEvent, "null");
  }
  return TRUE;  // closes once the page answered
}

gboolean Facilities::on_close_wait_over(gpointer data) {
  auto* self = static_cast<Facilities*>(data);
  // The id is zeroed before release_close, because this source is already finishing and must not
  // be removed again.
  self->close_wait_ = 0;
  self->release_close();
  return G_SOURCE_REMOVE;
}

void Facilities::release_close() {
  if (close_wait_ != 0) {
    g_source_remove(close_wait_);
    close_wait_ = 0;
  }
  close_released_ = true;
  // gtk_window_close raises delete-event again, which now returns FALSE because close_released_ is
  // set, unless the page has set a hold meanwhile.
  if (window_ != nullptr) gtk_window_close(window_);
}

gboolean Facilities::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // The page that held the close is gone; nothing would ever let go of it, nor answer a waiting close.
  auto* self = static_cast<Facilities*>(data);
  self->hold_ = false;
  if (self->close_wait_ != 0) self->release_close();
  // FALSE lets any other handlers of the signal run too.
  return FALSE;
}

void Facilities::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document knows nothing of the old one's hold.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Facilities*>(data)->hold_ = false;
}

}  // namespace tw::shell
