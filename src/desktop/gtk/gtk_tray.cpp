/*
 * Puts an icon and a menu in the desktop's tray through AppIndicator, and keeps the item
 * registered with whichever tray host is on the session bus. Callers may be on other threads: GTK
 * and D-Bus work is handed to the main loop queue, while the waiting in run() stays on the
 * caller's thread. run() builds the indicator and menu, starts the ready callback, sleeps until
 * quit(), then tears everything down. Menu items and icons are added in between, since without a
 * menu or indicator those closures do nothing. Registration is followed by a bus name watch and a
 * timer that share a few main-thread flags.
 */
#include "desktop/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/folders.h"

namespace velkor::desktop::gtk {
namespace {

// One menu entry, usable from other threads. Title and visibility are kept here as well as in the
// widget, so the getters answer at once without a trip to the main thread. While widget is null,
// before addItem has attached it or after destroy(), changes reach only these copies.
class MenuItem : public platform::TrayItem {
 public:
  MenuItem(MainLoopQueue& q, std::string title) : q_(q), title_(std::move(title)) {}
  ~MenuItem() override = default;

  void show() override { setVisible(true); }
  void hide() override { setVisible(false); }
  bool visible() const override { return visible_; }
  std::string title() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return title_;
  }
  void setTitle(const std::string& title) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      title_ = title;
    }
    // The menu exporter follows the label's change notification.
    q_.post([this, title] {
      if (widget) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), title.c_str());
    });
  }
  void setTooltip(const std::string& tooltip) override {
    q_.post([this, tooltip] {
      if (widget) gtk_widget_set_tooltip_text(widget, tooltip.c_str());
    });
  }
  void onClick(std::function<void()> handler) override { handler_.set(std::move(handler)); }

  // Runs on the main thread, from the "activate" signal that addItem connects.
  void clicked() { handler_.call(); }

  GtkWidget* widget = nullptr;  // main thread only

 private:
  void setVisible(bool v) {
    // Stored before the post, so visible() reports the requested state even while the widget has
    // yet to follow.
    visible_ = v;
    q_.post([this, v] {
      if (widget) gtk_widget_set_visible(widget, v);
    });
  }

  MainLoopQueue& q_;
  mutable std::mutex mu_;
  std::string title_;
  std::atomic<bool> visible_{true};
  platform::ClickHandler handler_;
};

// kItemPath below is derived from this id: "velkor-vpn" becomes "velkor_vpn". Change both
// together, or registerItem() announces a path where nothing is exported.
constexpr const char* kIndicatorId = "velkor-vpn";
// Where the library exports the item: its fixed prefix and the id with
// every character other than a letter or digit made '_'.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/velkor_vpn";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr guint kFirstRetry = 3;  // seconds
constexpr guint kLastRetry = 60;

class AppIndicatorTray : public platform::TrayFacility {
 public:
  explicit AppIndicatorTray(MainLoopQueue& q) : q_(q) {}
  // run() removes the files too; this covers icons set when run() was never called, and finds
  // nothing to do otherwise.
  ~AppIndicatorTray() override { removeIconFiles(); }

  // Blocks the calling thread until quit(), so it must not be called on the main thread, whose
  // loop has to keep turning. When create() fails or the queue is already closed, onReady is never
  // called, but the wait and onExit still happen. A quit() that came earlier is remembered in
  // quitting_ and ends the wait at once.
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    bool made = q_.invoke<bool>([this] { return create(); }, false);
    std::thread ready;
    // On a thread of its own, so that quit() is noticed even while onReady is still working.
    if (made) ready = std::thread(std::move(onReady));
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return quitting_; });
    }
    // Joined before destroy(), because onReady may still be adding items to the menu. run()
    // therefore cannot end until onReady returns.
    if (ready.joinable()) ready.join();
    if (made) q_.run([this] { destroy(); });
    removeIconFiles();
    if (onExit) onExit();
  }

  void setIcon(const std::string& png) override {
    if (png.empty()) return;
    // AppIndicator takes a file: a private folder in the runtime directory.
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (iconDir_.empty()) {
        std::string tmpl = platform::Folders::userRuntimeDir() + "/velkor-vpn-tray-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated
        // buffer. The folder it makes is open to this user alone.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
          log::line("Warning: cannot store the tray icon");
          return;
        }
        iconDir_ = buf.data();
      }
      // Each icon gets a fresh name: icon-1.png, then icon-2.png. Earlier files stay on disk until
      // removeIconFiles().
      path = iconDir_ + "/icon-" + std::to_string(++iconSerial_) + ".png";
      if (!g_file_set_contents(path.c_str(), png.data(), gssize(png.size()), nullptr)) {
        log::line("Warning: cannot store the tray icon");
        return;
      }
      iconFiles_.push_back(path);
    }
    // mu_ is released by now. This waits for the main thread, and a quit() called there needs mu_,
    // so holding it would block both.
    q_.run([this, path] {
      if (indicator_) app_indicator_set_icon_full(indicator_, path.c_str(), "Velkor VPN");
    });
  }

  void setTooltip(const std::string& text) override {
    // StatusNotifierItem hosts show the title where a tooltip would be.
    q_.run([this, text] {
      if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    });
  }

  // Returns an item in every case. With no menu it has no widget, and later calls on it change
  // only its stored state.
  std::shared_ptr<platform::TrayItem> addItem(const std::string& title, const std::string& tooltip) override {
    auto item = std::make_shared<MenuItem>(q_, title);
    q_.run([this, item, tooltip] {
      if (!menu_) return;
      item->widget = gtk_menu_item_new_with_label(item->title().c_str());
      gtk_widget_set_tooltip_text(item->widget, tooltip.c_str());
      // The signal holds a bare pointer to the item; the entry in items_ keeps the item alive even
      // if the caller drops its own reference.
      g_signal_connect(item->widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                         static_cast<MenuItem*>(d)->clicked();
                       }),
                       item.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item->widget);
      gtk_widget_set_visible(item->widget, item->visible());
      items_.push_back(item);
    });
    return item;
  }

  // Lands after whatever has been added so far, as entries appear in the order of the calls.
  void addSeparator() override {
    q_.run([this] {
      if (!menu_) return;
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
      gtk_widget_show(sep);
    });
  }

  void quit() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quitting_) return;
      quitting_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Main thread.
  bool create() {
    GError* err = nullptr;
    // Held for the indicator's life. The library looks the watcher up and
    // gets its own handle on the bus in parallel; when no connection is alive
    // yet, both wait for a new one and the lookup often finishes first, which
    // leaves the indicator without its watcher for good (a GLib-CRITICAL about
    // g_dbus_proxy_new in the log). The retry below covers what remains.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      log::linef("Warning: no tray icon: no session bus: %s", err ? err->message : "unknown");
      if (err) g_error_free(err);
      return false;
    }
    menu_ = gtk_menu_new();
    // A new menu starts with a floating reference. Sinking it makes this object an owner, which
    // destroy() gives back with its unref.
    g_object_ref_sink(menu_);
    indicator_ = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) {
      log::line("Warning: no tray icon: the indicator cannot be created");
      g_object_unref(menu_);
      menu_ = nullptr;
      g_clear_object(&bus_);
      return false;
    }
    // Connected before the indicator is made active, so its first connection change is heard.
    g_signal_connect(indicator_, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<AppIndicatorTray*>(self)->onConnectionChanged(connected);
                     }),
                     this);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    cancel_ = g_cancellable_new();
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<AppIndicatorTray*>(self)->onWatcher(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<AppIndicatorTray*>(self)->onWatcher(false); },
        this, nullptr);
    return true;
  }

  // Undoes create() on the main thread. The watch and the timer go first, so neither can start a
  // new registration while the rest is taken apart.
  void destroy() {
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
    stopRetry();
    if (cancel_) {
      // Pending registrations end with "cancelled" and leave `this` alone.
      g_cancellable_cancel(cancel_);
      g_clear_object(&cancel_);
    }
    if (indicator_) {
      // Disconnected before the status changes, so the teardown is not reported back as a lost
      // tray host.
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    // Callers may still hold items. With a null widget, their later closures skip the GTK call
    // instead of touching a destroyed widget.
    for (auto& item : items_) item->widget = nullptr;
    items_.clear();
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    g_clear_object(&bus_);
  }

  // The indicator registers itself whenever it sees a watcher appear; when a
  // watcher is there and no registration has been confirmed after a while
  // (the library lost the watcher, or the watcher refused), register the
  // indicator's item ourselves, retrying with a growing delay.
  void onConnectionChanged(bool connected) {
    registered_ = connected;
    if (connected) {
      stopRetry();
      retryDelay_ = kFirstRetry;
    } else {
      log::line("Warning: no tray host; the tray icon is not shown");
    }
  }

  // A registration counts for one watcher only, so its disappearance clears registered_ and resets
  // the delay. When a watcher appears, the timer gives the library 3 seconds to register by
  // itself; a confirmation in that time reaches onConnectionChanged(), which stops the timer.
  void onWatcher(bool present) {
    watcherPresent_ = present;
    if (!present) {
      registered_ = false;
      stopRetry();
      retryDelay_ = kFirstRetry;
      return;
    }
    if (!registered_) scheduleRetry();
  }

  // At most one timer is pending. The delay doubles up to the cap: 3, 6, 12, 24, 48, then 60
  // seconds, since 96 is cut to 60, and 60 from there on.
  void scheduleRetry() {
    if (retryTimer_) return;
    retryTimer_ = g_timeout_add_seconds(retryDelay_, +[](gpointer self) -> gboolean {
      auto* tray = static_cast<AppIndicatorTray*>(self);
      // Cleared first because the source ends with this callback: a stale id would make
      // scheduleRetry() return early and stopRetry() remove a source that is gone.
      tray->retryTimer_ = 0;
      tray->registerItem();
      return G_SOURCE_REMOVE;
    }, this);
    retryDelay_ = std::min(retryDelay_ * 2, kLastRetry);
  }

  void stopRetry() {
    if (retryTimer_) g_source_remove(retryTimer_);
    retryTimer_ = 0;
  }

  // Checks the state again, then sends the request without waiting; the answer arrives on the main
  // loop and goes to onRegistered().
  void registerItem() {
    if (registered_ || !watcherPresent_ || !bus_) return;
    log::line("Warning: the tray icon is not registered with the tray host; registering it directly");
    g_dbus_connection_call(
        bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
        +[](GObject* source, GAsyncResult* res, gpointer self) {
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (reply) g_variant_unref(reply);
          if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(err);
            return;  // destroyed
          }
          static_cast<AppIndicatorTray*>(self)->onRegistered(err);
          if (err) g_error_free(err);
        },
        this);
  }

  // A null err means the watcher accepted the item. The caller keeps ownership of err and frees
  // it. After a refusal the next try waits for the longer delay that scheduleRetry() has already
  // set.
  void onRegistered(const GError* err) {
    if (!err) {
      registered_ = true;
      stopRetry();
      retryDelay_ = kFirstRetry;
      return;
    }
    log::linef("Warning: the tray host refused the tray icon: %s", err->message);
    if (watcherPresent_ && !registered_) scheduleRetry();
  }

  void removeIconFiles() {
    std::lock_guard<std::mutex> lock(mu_);
    // Files go before the folder, as rmdir removes only an empty one. Clearing both records makes
    // a second call do nothing.
    for (const auto& f : iconFiles_) unlink(f.c_str());
    iconFiles_.clear();
    if (!iconDir_.empty()) rmdir(iconDir_.c_str());
    iconDir_.clear();
  }

  MainLoopQueue& q_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset, so one object serves a single run().
  bool quitting_ = false;
  std::string iconDir_;
  std::vector<std::string> iconFiles_;
  int iconSerial_ = 0;
  // Main thread only.
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint watch_ = 0;
  guint retryTimer_ = 0;
  // The delay the next scheduleRetry() will use, in seconds, not that of a timer already running.
  guint retryDelay_ = kFirstRetry;
  bool watcherPresent_ = false;
  bool registered_ = false;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace

std::unique_ptr<platform::TrayFacility> makeAppIndicatorTray(MainLoopQueue& mainLoop) {
  return std::make_unique<AppIndicatorTray>(mainLoop);
}

}  // namespace velkor::desktop::gtk
