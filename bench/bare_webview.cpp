// The baseline of the host benchmarks: a bare GTK 3 + WebKitGTK window that
// shows the same embedded page over the same kind of custom scheme, with no
// bridge, no App and no tray. WebKit's own defaults otherwise, except where
// VELKOR_BENCH_BARE_ACCEL=never asks for the client's rendering policy and
// VELKOR_BENCH_BARE_SANDBOX for its web-process sandbox.
// With VELKOR_REPORT_LOAD set it logs "page loaded" on stderr once the load
// has finished, as the client does.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/embedded_assets.h"

namespace {

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const velkor::assets::Asset* a = velkor::assets::find(path ? path : "/");
  if (!a) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(a->data.data(), gssize(a->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(a->data.size()));
  std::string mime(a->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (std::getenv("VELKOR_BENCH_BARE_SANDBOX")) webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "app", serveAsset, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  const char* accel = std::getenv("VELKOR_BENCH_BARE_ACCEL");
  if (accel && std::strcmp(accel, "never") == 0) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (std::getenv("VELKOR_REPORT_LOAD")) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) {
                         std::fprintf(stderr, "page loaded\n");
                         std::fflush(stderr);
                       }
                     }),
                     nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "app://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
