#include "desktop/gtk/gtk_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/bridge_script.h"
#include "app/shell_message.h"
#include "common/log.h"
#include "desktop/embedded_assets.h"
#include "desktop/page_policy.h"
#include "desktop/worker_pool.h"

extern char** environ;

namespace velkor::desktop::gtk {

namespace {
constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost/";
constexpr const char* kHandler = "velkor";
constexpr const char* kWindowCss = "window, window.background { background-color: rgb(10, 10, 10); }";
}  // namespace

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellSettings settings;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* webSettings = nullptr;
  // Touched on the main thread only.
  desktop::WindowGeometry geometry{platform::kWindowSize, platform::kWindowSize, platform::kWindowSize};
  bool loopRunning = false;
  // VELKOR_REPORT_LOAD: log each finished page load (start-up benchmarks).
  bool reportLoad = false;
  bool quitRequested = false;
  // Answer open file dialogs when the window goes away under them.
  std::vector<std::function<void()>> dialogAborts;

  // Bound calls; shut down before the run returns, so no call outlives App.
  desktop::WorkerPool calls;

  void applyGeometry() {
    GdkGeometry g{};
    auto hints = GdkWindowHints(GDK_HINT_MIN_SIZE);
    g.min_width = geometry.minSize().width;
    g.min_height = geometry.minSize().height;
    if (geometry.hasMax()) {
      g.max_width = geometry.maxSize().width;
      g.max_height = geometry.maxSize().height;
      hints = GdkWindowHints(hints | GDK_HINT_MAX_SIZE);
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, hints);
    gtk_window_resize(GTK_WINDOW(window), geometry.size().width, geometry.size().height);
  }

  WebKitWebView* makeView(bool automation) {
    auto* v = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "settings", webSettings, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
    GdkRGBA dark{10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};
    webkit_web_view_set_background_color(v, &dark);
    g_signal_connect(v, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(v, "decide-policy", G_CALLBACK(&Impl::decidePolicy), this);
    g_signal_connect(v, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       gtk_widget_hide(impl->window);
                     }),
                     this);
    if (reportLoad) {
      g_signal_connect(v, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) log::line("page loaded");
                       }),
                       nullptr);
    }
    return v;
  }

  void attachView(WebKitWebView* v) {
    if (view) gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
    view = v;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // The page is the whole window: keys typed into the window go to it, also when the view
    // comes after the window is shown (the automation session makes it then).
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string u = uri ? uri : "";
    bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   (u.rfind(kOrigin, 0) == 0 || (impl->settings.automation && u == "about:blank"));
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      log::line("Warning: navigation away from the page refused");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void serveAsset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const assets::Asset* a = assets::find(path ? path : "/");
    if (!a) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(a->data.data(), gssize(a->data.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(a->data.size()));
    std::string mime(a->mime);
    std::string bare = mime.substr(0, mime.find(';'));
    webkit_uri_scheme_response_set_content_type(response, bare.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Security-Policy", shell::kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", shell::kContentTypeOptions);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    char* raw = jsc_value_to_string(value);
    auto parsed = bridge::parseShellMessage(raw ? raw : "");
    g_free(raw);
    if (!parsed.ok()) {
      log::linef("Warning: message from the page ignored: %s", parsed.err.message().c_str());
      webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
      return;
    }
    bridge::ShellMessage& msg = parsed.value;
    switch (msg.kind) {
      case bridge::ShellMessage::Kind::Call:
        impl->startCall(std::move(msg.name), std::move(msg.data), std::move(msg.document), value, reply);
        return;
      case bridge::ShellMessage::Kind::Emit:
        // Listeners may block (they call back into the shell), so not on the
        // main thread; one queue keeps the page's order.
        impl->self->events_.post(std::move(msg.name), std::move(msg.data));
        break;
      case bridge::ShellMessage::Kind::Window:
        if (msg.name == "minimise") impl->self->minimise();
        if (msg.name == "hide") impl->self->hide();
        break;
      case bridge::ShellMessage::Kind::Drag:
        impl->beginDrag(msg.x, msg.y);
        break;
      case bridge::ShellMessage::Kind::Noop:
        break;
    }
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
  }

  void beginDrag(int x, int y) {
    if (!window) return;
    int wx = 0, wy = 0;
    gtk_window_get_position(GTK_WINDOW(window), &wx, &wy);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, wx + x, wy + y, GDK_CURRENT_TIME);
  }

  // Each bound call runs on the pool; its answer comes back to the main
  // thread through the queue, with the asking document's id (the bridge
  // script drops an answer that carries another).
  void startCall(std::string op, json::Json args, std::string document, JSCValue* value,
                 WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    auto answer = [js, reply](const std::string& text) {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    auto text = [document](const bridge::Outcome& outcome) {
      json::Json envelope = bridge::envelope(outcome);
      if (!document.empty()) envelope["doc"] = document;
      return json::dump(envelope);
    };
    bool started = calls.run([this, op = std::move(op), args = std::move(args), answer, text] {
      std::string answered = text(self->bridge_.call(op, args));
      self->queue_.post([answer, answered] { answer(answered); });
    });
    if (!started) answer(text(bridge::Outcome{bridge::Status::Failed, nullptr, "the window is closed"}));
  }
};

namespace {
sigset_t sessionEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}
}  // namespace

void holdSessionEndSignals() {
  sigset_t set = sessionEndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void clearInspectorEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("WEBKIT_INSPECTOR_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) unsetenv(n.c_str());
}

GtkShell::GtkShell(bridge::Bridge& bridge) : bridge_(bridge), impl_(std::make_unique<Impl>()) { impl_->self = this; }

GtkShell::~GtkShell() { queue_.close(); }

namespace {
void setWindowIcons(GtkWindow* window) {
  GList* list = nullptr;
  for (const auto& icon : assets::icons()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data.data()), icon.data.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(pb));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (list) gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

gboolean onSignal(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (impl->settings.onSessionEnd) {
    impl->settings.onSessionEnd();
  } else {
    impl->self->quit();
  }
  return G_SOURCE_CONTINUE;
}
}  // namespace

Error GtkShell::run(const ShellSettings& settings) {
  Impl& m = *impl_;
  m.settings = settings;
  m.geometry = desktop::WindowGeometry(settings.size, settings.size, settings.size);
  m.reportLoad = std::getenv("VELKOR_REPORT_LOAD") != nullptr;
  // From the start: a signal while the window is still being made ends the
  // session once the loop runs, instead of killing the process.
  guint sigs[3] = {g_unix_signal_add(SIGTERM, onSignal, &m), g_unix_signal_add(SIGINT, onSignal, &m),
                   g_unix_signal_add(SIGHUP, onSignal, &m)};
  // One held since the entry's start (holdSessionEndSignals) arrives now.
  sigset_t held = sessionEndSignals();
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    for (guint s : sigs) g_source_remove(s);
    return Error::New("failed to open the display");
  }

  std::string cache = settings.profileDir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", settings.profileDir.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  m.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The web process runs in its own namespace (bubblewrap): a page that went
  // wrong sees neither the user's files nor the session bus.
  webkit_web_context_set_sandbox_enabled(m.context, TRUE);
  webkit_web_context_register_uri_scheme(m.context, kScheme, &Impl::serveAsset, &m, nullptr);

  m.webSettings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(m.webSettings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(m.webSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_javascript(m.webSettings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(m.webSettings, FALSE);

  m.content = webkit_user_content_manager_new();
  std::string script = bridge::pageScript(bridge::Transport::WebKit, bridge_.operations());
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m.content, us);
  webkit_user_script_unref(us);
  g_signal_connect(m.content, "script-message-with-reply-received::velkor", G_CALLBACK(&Impl::onMessage), &m);
  webkit_user_content_manager_register_script_message_handler_with_reply(m.content, kHandler, nullptr);

  // Dark before the page paints: the window's own background and the view's.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(m.window);
  gtk_window_set_title(w, settings.title.c_str());
  gtk_window_set_decorated(w, FALSE);
  // Resizable, with the sizes enforced by geometry hints: a fixed-size GTK
  // window publishes max = min and could never change size.
  gtk_window_set_resizable(w, TRUE);
  gtk_window_set_default_size(w, settings.size.width, settings.size.height);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  setWindowIcons(w);
  m.applyGeometry();
  g_signal_connect(m.window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);

  if (settings.automation) {
    webkit_web_context_set_automation_allowed(m.context, TRUE);
    g_signal_connect(m.context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer d) {
                       g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d2) {
                                          auto* impl = static_cast<Impl*>(d2);
                                          impl->attachView(impl->makeView(true));
                                          return GTK_WIDGET(impl->view);
                                        }),
                                        d);
                     }),
                     &m);
  } else {
    m.attachView(m.makeView(false));
    webkit_web_view_load_uri(m.view, kOrigin);
  }
  if (!settings.startHidden) gtk_widget_show(m.window);

  std::thread startup;
  if (settings.onStartup) startup = std::thread(settings.onStartup);

  m.loopRunning = true;
  if (!m.quitRequested) gtk_main();
  m.loopRunning = false;

  for (guint s : sigs) g_source_remove(s);
  events_.close();
  queue_.close();
  for (auto& abort : m.dialogAborts) abort();
  gtk_widget_destroy(m.window);
  m.window = nullptr;
  m.view = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  // The start-up hook may still be writing what the shutdown hook reads (a
  // signal during start-up): it ends first.
  if (startup.joinable()) startup.join();
  if (settings.onShutdown) settings.onShutdown();
  m.calls.shutdown();
  g_object_unref(m.content);
  g_object_unref(m.webSettings);
  g_object_unref(m.context);
  return Error();
}

void GtkShell::setSize(platform::Size s) {
  queue_.run([this, s] {
    if (!impl_->window) return;
    impl_->geometry.setSize(s);
    impl_->applyGeometry();
  });
}

void GtkShell::setMinSize(platform::Size s) {
  queue_.run([this, s] {
    if (!impl_->window) return;
    impl_->geometry.setMinSize(s);
    impl_->applyGeometry();
  });
}

void GtkShell::setMaxSize(platform::Size s) {
  queue_.run([this, s] {
    if (!impl_->window) return;
    impl_->geometry.setMaxSize(s);
    impl_->applyGeometry();
  });
}

void GtkShell::show() {
  queue_.run([this] {
    if (!impl_->window) return;
    GtkWindow* w = GTK_WINDOW(impl_->window);
    gtk_window_deiconify(w);
    gtk_widget_show(impl_->window);
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
  });
}

void GtkShell::hide() {
  queue_.run([this] {
    if (impl_->window) gtk_widget_hide(impl_->window);
  });
}

void GtkShell::minimise() {
  queue_.run([this] {
    if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
  });
}

void GtkShell::quit() {
  queue_.post([this] {
    impl_->quitRequested = true;
    if (impl_->loopRunning && gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::emit(const std::string& name, const json::Json& data) {
  std::string script = "window.__velkorDispatch && window.__velkorDispatch(" + json::dump(json::Json(name)) + "," +
                       json::dump(data.is_array() ? data : json::Json::array()) + ");";
  queue_.post([this, script] {
    if (impl_->view) {
      webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::on(const std::string& name, platform::EventHandler handler) { listeners_.on(name, std::move(handler)); }

platform::FileDialogResult GtkShell::openFileDialog(const platform::FileDialogOptions& options) {
  // The dialog runs on the main thread without a nested loop; this thread
  // waits for its answer.
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    platform::FileDialogResult result;
  };
  auto answer = std::make_shared<Answer>();
  auto finish = [answer](platform::FileDialogResult r) {
    std::lock_guard<std::mutex> lock(answer->m);
    if (answer->done) return;
    answer->result = std::move(r);
    answer->done = true;
    answer->cv.notify_all();
  };
  bool started = queue_.invoke<bool>(
      [this, options, answer, finish] {
        if (!impl_->window) return false;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), GTK_WINDOW(impl_->window),
                                                                   GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, options.filterName.c_str());
        gtk_file_filter_add_pattern(filter, options.filterPattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes ownership
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        auto* cb = new std::function<void(platform::FileDialogResult)>(finish);
        g_object_set_data_full(G_OBJECT(dialog), "velkor-finish", cb, [](gpointer p) {
          delete static_cast<std::function<void(platform::FileDialogResult)>*>(p);
        });
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                           platform::FileDialogResult r;
                           if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                               r.value = path;
                               g_free(path);
                             }
                           }
                           auto* f = static_cast<std::function<void(platform::FileDialogResult)>*>(
                               g_object_get_data(G_OBJECT(d), "velkor-finish"));
                           (*f)(std::move(r));
                           g_object_unref(d);
                         }),
                         nullptr);
        impl_->dialogAborts.push_back([finish] {
          finish(platform::FileDialogResult{{}, Error::New("the window is closed")});
        });
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return true;
      },
      false);
  if (!started) return platform::FileDialogResult{{}, Error::New("the window is closed")};
  std::unique_lock<std::mutex> lock(answer->m);
  answer->cv.wait(lock, [&] { return answer->done; });
  return answer->result;
}

Error GtkShell::openUrl(const std::string& url) {
  return queue_.invoke<Error>(
      [this, url] {
        GError* err = nullptr;
        if (!gtk_show_uri_on_window(impl_->window ? GTK_WINDOW(impl_->window) : nullptr, url.c_str(), GDK_CURRENT_TIME,
                                    &err)) {
          Error e = Error::New(err ? err->message : "cannot open URL");
          if (err) g_error_free(err);
          return e;
        }
        return Error();
      },
      Error::New("the window is closed"));
}

}  // namespace velkor::desktop::gtk
