#include "app/shell/shell.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include "app/attachment_scheme.hpp"
#include "app/bridge.hpp"
#include "app/shell/desktop_readings.hpp"
#include "app/shell/facilities.hpp"
#include "app/shell/posted_message.hpp"
#include "commands/app_info.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry_store.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/host.hpp"
#include "runtime/runtime.hpp"
#include "single_instance/activation_socket.hpp"

namespace tw::shell {

namespace {

// The name of the script message handler of the shell facilities (window.tarnwick.shell).
constexpr std::string_view kShellHandlerName = "tarnwickShell";

// The script world that alone holds the message handlers (see bridge_channel.js).
constexpr std::string_view kBridgeWorldName = "tarnwick-bridge";

// How long the activation server waits for the main thread to look at the window.
constexpr std::chrono::milliseconds kWindowControlWait{750};

// Runs `fn` on the main thread: at once when called there, else from the main loop.
void on_main_thread(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main thread and waits for its value; `fallback` when the main thread does not get to it in
// time (the closure still runs later, on state it shares). Shorter than the second start's wait for an answer.
template <class T>
T on_main_thread_wait(std::function<T()> fn, T fallback) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  on_main_thread([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (future.wait_for(kWindowControlWait) != std::future_status::ready) return fallback;
  return future.get();
}

template <class Fn>
GCallback callback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

bool is_app_page(WebKitWebView* view) {
  const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && is_app_origin_uri(uri);
}

enum class Served { AppPage, Attachment };

// `policy` is the page's Content-Security-Policy header (HTML pages of the app only).
// Finishes the request with `stream` (taken) of `length` bytes as its body.
void finish_with_stream(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view mime,
                        GInputStream* stream, gint64 length, Served served, std::string_view policy = {}) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", std::string(policy).c_str());
  if (served == Served::Attachment) {
    // Attachments are another origin than the page that shows them.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  }
  if (!mime.empty()) {
    // The response's own content type does not survive explicit headers, so it travels among them.
    webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
    soup_message_headers_replace(headers, "Content-Type", std::string(mime).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers, replacing all others
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view mime,
                 GBytes* body, Served served, std::string_view policy = {}) {
  finish_with_stream(request, status, reason, mime, g_memory_input_stream_new_from_bytes(body),
                     static_cast<gint64>(g_bytes_get_size(body)), served, policy);
}

void finish_not_found(WebKitURISchemeRequest* request, Served served) {
  GBytes* empty = g_bytes_new_static("", 0);
  finish_with(request, 404, "Not Found", {}, empty, served);
  g_bytes_unref(empty);
}

}  // namespace

class ShellHost;

struct Shell::Impl {
  Impl(App& app_ref, AppContext context_value, ShellConfig config_value)
      : app(app_ref), context(context_value), config(std::move(config_value)) {}

  App& app;
  AppContext context;
  ShellConfig config;
  std::optional<RegistryStore> registry;
  std::unique_ptr<DesktopReadings> desktop;
  std::shared_ptr<ShellHost> host;

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool restart = false;
  std::unique_ptr<ActivationServer> activation;
  std::unique_ptr<Facilities> facilities;

  std::atomic<bool> window_alive{false};

  void clear_caches(const EvictionSender& sender);
  void emit_to_page(const std::string& script);
};

class ShellHost final : public Host {
 public:
  explicit ShellHost(Shell::Impl& impl) : impl_(impl) {}

  const RegistryStore* registry() const override { return impl_.registry ? &*impl_.registry : nullptr; }
  bool battery_saver() const override { return impl_.desktop && impl_.desktop->power_saver(); }
  std::optional<bool> desktop_prefers_dark() const override {
    return impl_.desktop ? impl_.desktop->prefers_dark() : std::nullopt;
  }

  std::vector<std::string> webview_windows() const override {
    if (!impl_.window_alive.load()) return {};
    return {std::string(kMainWindowLabel)};
  }

  std::expected<void, std::string> request_cache_eviction(std::string_view label, EvictionSender sender) override {
    if (label != kMainWindowLabel || !impl_.window_alive.load()) {
      return std::unexpected("no web-view window labelled " + std::string(label));
    }
    on_main_thread([impl = &impl_, sender] { impl->clear_caches(sender); });
    return {};
  }

  void request_restart() override {
    on_main_thread([impl = &impl_] {
      impl->restart = true;
      gtk_main_quit();
    });
  }

 private:
  Shell::Impl& impl_;
};

void Shell::Impl::clear_caches(const EvictionSender& sender) {
  if (view == nullptr) {
    sender.send("the main window's web view is gone");
    return;
  }
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(web_context);
  const auto types =
      static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE);
  webkit_website_data_manager_clear(
      manager, types, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvictionSender> done(static_cast<EvictionSender*>(data));
        GError* error = nullptr;
        if (webkit_website_data_manager_clear_finish(reinterpret_cast<WebKitWebsiteDataManager*>(source), result,
                                                     &error) != FALSE) {
          done->send(std::nullopt);
        } else {
          done->send(std::string(error != nullptr ? error->message : "the web view reported a failure"));
        }
        g_clear_error(&error);
      },
      new EvictionSender(sender));
}

void Shell::Impl::emit_to_page(const std::string& script) {
  // Events go only to the app's own page.
  if (!is_app_page(view)) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

// The main window as the activation server sees it.
class GtkWindowControl final : public WindowControl {
 public:
  explicit GtkWindowControl(Shell::Impl& impl) : impl_(&impl) {}

  WindowState state() override {
    return on_main_thread_wait<WindowState>(
        [impl = impl_] {
          WindowState state;
          if (impl->window == nullptr) return state;
          state.exists = true;
          state.visible = gtk_widget_get_visible(impl->window) != FALSE;
          GdkWindow* gdk_window = gtk_widget_get_window(impl->window);
          state.minimised =
              gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
          return state;
        },
        WindowState{});
  }

  void restore() override {
    on_main_thread([impl = impl_] {
      if (impl->window != nullptr) gtk_window_deiconify(GTK_WINDOW(impl->window));
    });
  }

  void show() override {
    on_main_thread([impl = impl_] {
      if (impl->window != nullptr) gtk_widget_show(impl->window);
    });
  }

  bool present() override {
    return on_main_thread_wait<bool>(
        [impl = impl_] {
          if (impl->window == nullptr) return false;
          gtk_window_present_with_time(GTK_WINDOW(impl->window), GDK_CURRENT_TIME);
          return gtk_window_is_active(GTK_WINDOW(impl->window)) != FALSE;
        },
        false);
  }

  void flash() override {
    // The urgency hint stands in for a flashing task-bar button; focusing the window clears it.
    on_main_thread([impl = impl_] {
      if (impl->window != nullptr) gtk_window_set_urgency_hint(GTK_WINDOW(impl->window), TRUE);
    });
  }

 private:
  Shell::Impl* impl_;
};

// ---- the command bridge ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!is_app_page(impl->view)) {
    webkit_script_message_reply_return_error_message(reply, "the bridge serves only the app's own page");
    return TRUE;
  }
  auto message = read_posted_message(value);

  // The answer may come from any thread; the reply goes back on the main thread, exactly once.
  auto* js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  Responder responder([js, reply](Answer answer) {
    on_main_thread([js, reply, json = bridge_reply_json(answer)] {
      JSCValue* result = jsc_value_new_string(js, json.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  if (!message) {
    responder.answer(reject_text(message.error()));
    return TRUE;
  }

  // Reading the call can take a while for a large message: it happens on a pool thread that never waits for a
  // lock, so the window keeps drawing meanwhile.
  App& app = impl->app;
  app.runtime().lock_free().spawn([&app, message = std::move(*message), responder]() mutable {
    auto buffers = decode_posted_buffers(message.buffers);
    if (!buffers) {
      responder.answer(reject_text("invalid bridge message: bad byte payload"));
      return;
    }
    std::vector<std::string>().swap(message.buffers);
    auto call = parse_bridge_message(message.text, std::move(*buffers));
    // The call's text may hold a password; only the parsed arguments go on (and the dispatcher wipes that one).
    ::explicit_bzero(message.text.data(), message.text.capacity());
    if (!call) {
      responder.answer(reject_text(call.error()));
      return;
    }
    const std::string name = call->name;
    if (!dispatch_command(app, name, std::move(call->args), responder)) {
      responder.answer(reject_text(unknown_command_text(name)));
    }
  });
  return TRUE;
}

// The shell facilities (dialogs, theme, close guard) have their own channel: their work is GTK work, on the main
// thread, and none of it goes through the dispatcher.
gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!is_app_page(impl->view) || impl->facilities == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the shell serves only the app's own page");
    return TRUE;
  }
  auto message = read_posted_text(value);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return TRUE;
  }
  auto* js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  impl->facilities->handle(*message, [js, reply](Answer answer) {
    const std::string json = bridge_reply_json(answer);
    JSCValue* result = jsc_value_new_string(js, json.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  return TRUE;
}

// ---- the URI schemes ----

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const AssetEntry* entry = nullptr;
  if (uri != nullptr && is_app_origin_uri(uri) && path != nullptr && impl->context.assets != nullptr) {
    entry = find_asset(*impl->context.assets, path);
  }
  if (entry == nullptr) {
    finish_not_found(request, Served::AppPage);
    return;
  }
  g_object_ref(request);
  // Fonts run to megabytes: they are decompressed on the blocking pool, and the request finished on the main
  // thread.
  impl->app.runtime().blocking().spawn([request, entry] {
    auto bytes = decompress_asset(*entry);
    on_main_thread([request, entry, bytes = std::move(bytes)]() mutable {
      if (!bytes) {
        std::cerr << bytes.error() << "\n";
        finish_not_found(request, Served::AppPage);
      } else {
        auto* owned = new std::string(std::move(*bytes));
        GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                  [](gpointer text) { delete static_cast<std::string*>(text); },
                                                  owned);
        finish_with(request, 200, "OK", asset_content_type(entry->key), body, Served::AppPage, entry->policy);
        g_bytes_unref(body);
      }
      g_object_unref(request);
    });
  });
}

// Whether a request comes from a document of the app's own origin. The page loads attachments in CORS mode
// (crossorigin="anonymous"), so its requests name their origin; a frame of another origin inside the page names
// its own ("null" for a sandboxed one) or, loading without CORS, none at all.
bool from_app_origin(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin != nullptr && std::string_view(origin) == kAppOrigin;
}

void on_attachment_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (webkit_uri_scheme_request_get_web_view(request) != impl->view || !is_app_page(impl->view) ||
      !from_app_origin(request)) {
    finish_not_found(request, Served::Attachment);
    return;
  }
  const gchar* method_text = webkit_uri_scheme_request_get_http_method(request);
  const gchar* path_text = webkit_uri_scheme_request_get_path(request);
  const gchar* uri_text = webkit_uri_scheme_request_get_uri(request);
  std::string method = method_text != nullptr ? method_text : "GET";
  std::string path = path_text != nullptr ? path_text : "";
  std::string query(url_query(uri_text != nullptr ? uri_text : ""));
  g_object_ref(request);
  // The file work (a thumbnail's decoding included) runs on the blocking pool; the request is finished back on
  // the main thread.
  impl->app.runtime().blocking().spawn(
      [impl, request, method = std::move(method), path = std::move(path), query = std::move(query)] {
        // Shared only to travel through a copyable callback: the open file is handed over once.
        auto response =
            std::make_shared<AttachmentResponse>(serve_attachment_request(impl->app, method, path, query));
        on_main_thread([request, response] {
          if (!response->file) {
            finish_not_found(request, Served::Attachment);
          } else {
            // A regular file cannot be polled, so the web view's reads of this stream run on GIO's worker
            // threads: the main thread only hands the open descriptor over.
            GInputStream* stream = g_unix_input_stream_new(response->file.release(), TRUE);
            finish_with_stream(request, response->status, "OK", response->mime, stream,
                               static_cast<gint64>(response->size), Served::Attachment);
          }
          g_object_unref(request);
        });
      });
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_origin_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default: return FALSE;
  }
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- the window ----

// Every window of the program shows its icon (title bar, task switcher) in the sizes it carries; a size that
// does not decode is left out rather than stopping the start.
void set_default_icon() {
  GList* icons = nullptr;
  for (const EmbeddedFile& file : embedded::app_icon()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.bytes.data()),
                                              file.bytes.size(), nullptr) != FALSE;
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    GdkPixbuf* icon = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon != nullptr) icons = g_list_append(icons, g_object_ref(icon));
    g_object_unref(loader);
  }
  if (icons == nullptr) return;
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  if (impl->config.window_event) impl->config.window_event(kMainWindowLabel, WindowEvent::FocusGained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->config.window_event) impl->config.window_event(kMainWindowLabel, WindowEvent::FocusLost);
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  impl->window_alive.store(false);
  impl->window = nullptr;
  impl->view = nullptr;
  gtk_main_quit();
}

// A session's end (SIGTERM) is a close request like the title bar's, so the page saves what it holds first.
gboolean on_terminate(gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->window != nullptr) {
    gtk_window_close(GTK_WINDOW(impl->window));
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

// ---- automation (WebKitWebDriver) ----

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tarnwick");
  webkit_application_info_set_version(info, 0, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", callback(&on_automation_create_web_view), data);
}

WebKitWebsiteDataManager* new_data_manager(const Environment& env, std::string_view identifier) {
  auto local = local_app_data_dir(env);
  if (!local) return webkit_website_data_manager_new_ephemeral();
  const std::filesystem::path base = *local / std::string(identifier) / "webview";
  return webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                         (base / "cache").c_str(), nullptr);
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::build(App& app, AppContext context, ShellConfig config,
                                                                 const Environment& env) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const gchar* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display: ") + (display != nullptr ? display : ""));
  }
  auto impl = std::make_unique<Impl>(app, context, std::move(config));
  if (auto store = RegistryStore::for_user(env)) impl->registry.emplace(std::move(*store));
  impl->desktop = std::make_unique<DesktopReadings>();

  WebKitWebsiteDataManager* manager = new_data_manager(env, context.identifier);
  impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  for (const std::string_view scheme : {kAppScheme, kAttachmentScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  }
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kAppScheme).c_str(), &on_app_scheme,
                                         impl.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kAttachmentScheme).c_str(),
                                         &on_attachment_scheme, impl.get(), nullptr);

  impl->content = webkit_user_content_manager_new();
  // Both handlers exist only in the bridge's own script world, where nothing but bridge_channel.js runs (in the
  // app's top frame): a frame of another origin inside the page never sees them.
  const std::string world(kBridgeWorldName);
  const std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, handler.c_str(),
                                                                          world.c_str());
  g_signal_connect(impl->content, ("script-message-with-reply-received::" + handler).c_str(),
                   callback(&on_script_message), impl.get());
  const std::string shell_handler(kShellHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, shell_handler.c_str(),
                                                                          world.c_str());
  g_signal_connect(impl->content, ("script-message-with-reply-received::" + shell_handler).c_str(),
                   callback(&on_shell_message), impl.get());
  const gchar* allowed[] = {"tw-app://localhost/*", nullptr};
  const std::string channel_script(context.bridge_channel_script);
  WebKitUserScript* channel = webkit_user_script_new_for_world(
      channel_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      world.c_str(), allowed, nullptr);
  webkit_user_content_manager_add_script(impl->content, channel);
  webkit_user_script_unref(channel);
  const std::string script(context.bridge_script);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(impl->content, user_script);
  webkit_user_script_unref(user_script);

  if (impl->config.automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", callback(&on_automation_started), impl.get());
  }

  Impl* raw = impl.get();
  impl->host = std::make_shared<ShellHost>(*raw);
  impl->facilities = std::make_unique<Facilities>(
      impl->config.automation,
      Facilities::Hooks{[raw] { return read_appearance(raw->host.get()).system_theme == "dark"; },
                        [raw](std::string_view event, std::string_view payload_json) {
                          raw->emit_to_page(bridge_event_script(event, payload_json));
                        }});
  app.set_host(impl->host);
  app.set_event_sink([raw](std::string_view event, const std::string& payload_json) {
    on_main_thread([raw, script = bridge_event_script(event, payload_json)] { raw->emit_to_page(script); });
  });
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

std::shared_ptr<Host> Shell::host() const { return impl_->host; }

std::expected<void, std::string> Shell::create_main_window(const std::string& class_name) {
  Impl& impl = *impl_;
  // The WM class names the data directory, so a second start finds this window by it.
  gdk_set_program_class(class_name.c_str());
  set_default_icon();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (impl.config.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GObject* view_object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                               "user-content-manager", impl.content, "settings", settings,
                                               "is-controlled-by-automation",
                                               static_cast<gboolean>(impl.config.automation), nullptr));
  g_object_unref(settings);
  if (view_object == nullptr) return std::unexpected(std::string("could not create the web view"));
  impl.view = reinterpret_cast<WebKitWebView*>(view_object);
  g_signal_connect(impl.view, "decide-policy", callback(&on_decide_policy), &impl);
  g_signal_connect(impl.view, "create", callback(&on_create_web_view), &impl);

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (impl.window == nullptr) return std::unexpected(std::string("could not create the main window"));
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_window_set_title(window, std::string(kMainWindowTitle).c_str());
  gtk_window_set_role(window, std::string(kMainWindowLabel).c_str());
  gtk_window_set_default_size(window, kMainWindowWidth, kMainWindowHeight);
  // The minimum applies to the web view, which fills the window: the inner size.
  gtk_widget_set_size_request(GTK_WIDGET(impl.view), kMainWindowMinWidth, kMainWindowMinHeight);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  g_signal_connect(impl.window, "focus-in-event", callback(&on_focus_in), &impl);
  g_signal_connect(impl.window, "focus-out-event", callback(&on_focus_out), &impl);
  g_signal_connect(impl.window, "destroy", callback(&on_window_destroy), &impl);
  impl.facilities->attach(window, impl.view);

  webkit_web_view_load_uri(impl.view, std::string(kAppIndexUri).c_str());
  gtk_widget_show_all(impl.window);
  impl.window_alive.store(true);
  return {};
}

void Shell::serve_activation(const std::filesystem::path& socket_dir, const std::string& class_name) {
  auto server = ActivationServer::start(activation_socket_path(socket_dir, class_name),
                                        std::make_shared<GtkWindowControl>(*impl_), ::geteuid());
  if (!server) {
    std::cerr << "could not serve window activation: " << server.error().text() << "\n";
    return;
  }
  impl_->activation = std::move(*server);
}

bool Shell::run() {
  if (impl_->config.setup) impl_->config.setup();
  const guint terminate = g_unix_signal_add(SIGTERM, &on_terminate, impl_.get());
  gtk_main();
  g_source_remove(terminate);
  return impl_->restart;
}

void show_startup_failure(std::string_view text) {
  const std::string message(text);
  std::cerr << kStartupFailureCaption << "\n" << message << "\n" << std::flush;
  if (gtk_init_check(nullptr, nullptr) != FALSE) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kStartupFailureCaption).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

void show_already_running_notice() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::cerr << kAlreadyRunningNotice << "\n";
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             std::string(kAlreadyRunningNotice).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kAlreadyRunningCaption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tw::shell
