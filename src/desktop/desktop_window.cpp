#include "desktop/desktop_window.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "desktop/download_handler.h"

namespace orvalis::desktop {
namespace {

// The bar that reports downloads; hidden until the first one ends.
struct DownloadBar {
  GtkWidget* bar = nullptr;
  GtkWidget* label = nullptr;
};

void show_outcome(DownloadBar& bar, const DownloadOutcome& outcome) {
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar.bar),
                                outcome.ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR);
  gtk_label_set_text(GTK_LABEL(bar.label), outcome.message.c_str());
  gtk_widget_show(bar.bar);
  gtk_info_bar_set_revealed(GTK_INFO_BAR(bar.bar), TRUE);
}

DownloadBar make_download_bar() {
  DownloadBar bar;
  bar.bar = gtk_info_bar_new();
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar.bar), TRUE);
  bar.label = gtk_label_new("");
  gtk_label_set_selectable(GTK_LABEL(bar.label), TRUE);  // the path can be copied
  gtk_label_set_line_wrap(GTK_LABEL(bar.label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(bar.label), 0.0f);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar.bar))), bar.label);
  g_signal_connect(bar.bar, "response",
                   G_CALLBACK(+[](GtkInfoBar* info_bar, gint /*response*/, gpointer) {
                     gtk_info_bar_set_revealed(info_bar, FALSE);
                     gtk_widget_hide(GTK_WIDGET(info_bar));
                   }),
                   nullptr);
  // Ready to show, but hidden (and left out of the window's show_all).
  gtk_widget_show_all(bar.bar);
  gtk_widget_hide(bar.bar);
  gtk_widget_set_no_show_all(bar.bar, TRUE);
  return bar;
}

// The page shown instead of WebKit's own (English) error page when a page
// cannot be loaded: the server still starting, or gone. "Reintentar" (or
// F5) loads the failed address again.
std::string load_error_page(const char* uri) {
  gchar* escaped = g_markup_escape_text(uri != nullptr ? uri : "", -1);
  std::string page =
      "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<title>Orvalis</title><style>"
      "body{font-family:sans-serif;background:#f5f6f8;color:#212529;margin:0;"
      "display:flex;align-items:center;justify-content:center;height:100vh}"
      "main{max-width:36rem;padding:2rem;background:#fff;border:1px solid #dee2e6;"
      "border-radius:.5rem}h1{font-size:1.4rem;margin-top:0}"
      "button{font-size:1rem;padding:.5rem 1.25rem;border:0;border-radius:.375rem;"
      "background:#0d6efd;color:#fff;cursor:pointer}code{color:#6c757d}"
      "</style></head><body><main>"
      "<h1>No se pudo conectar con Orvalis</h1>"
      "<p>El programa todavía se está iniciando o no pudo abrir su servidor local. "
      "Espere unos segundos y vuelva a intentar.</p>"
      "<p><code>";
  page += escaped;
  page +=
      "</code></p>"
      "<button type=\"button\" onclick=\"location.reload()\">Reintentar</button>"
      "</main></body></html>";
  g_free(escaped);
  return page;
}

// A page that cannot be loaded shows load_error_page; the line on standard
// output says what happened.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent /*event*/, gchar* uri, GError* error,
                        gpointer /*data*/) {
  // A link that turns into a download, or a load replaced by the next one.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  std::cout << "No se pudo cargar " << (uri != nullptr ? uri : "") << ": "
            << (error != nullptr ? error->message : "") << std::endl;
  // Shown as the failed address itself, so that reloading retries it.
  webkit_web_view_load_alternate_html(view, load_error_page(uri).c_str(), uri, nullptr);
  return TRUE;
}

// One window, no tabs: a link or script that asks for a new window (a study
// file opened "in a new tab") opens in this view instead of doing nothing.
// Attachments still download; the user comes back with Alt+Left.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  webkit_web_view_load_request(view, webkit_navigation_action_get_request(action));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The browser keys a user expects without a toolbar: F5 / Ctrl+R reload
// (the page of a server that was still starting), Alt+Left / Alt+Right go
// back and forward.
gboolean on_key_press(GtkWidget* /*window*/, GdkEventKey* event, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool reload =
      (event->keyval == GDK_KEY_F5 && modifiers == 0) ||
      ((event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) && modifiers == GDK_CONTROL_MASK);
  if (reload) {
    webkit_web_view_reload(view);
    return TRUE;
  }
  if (modifiers == GDK_MOD1_MASK && event->keyval == GDK_KEY_Left) {
    webkit_web_view_go_back(view);
    return TRUE;
  }
  if (modifiers == GDK_MOD1_MASK && event->keyval == GDK_KEY_Right) {
    webkit_web_view_go_forward(view);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

bool keep_cookies(WebKitWebContext* context, const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (!ec) {
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
  }
  // Made here, owner-only, before WebKit's network process opens it: the
  // cookies hold the signed-in session. SQLite gives its journal the
  // database file's mode.
  const int fd = ec ? -1 : ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    if (fd >= 0) ::close(fd);
    std::cout << "No se pudo preparar el archivo de cookies " << file.string()
              << ": la sesión durará mientras la ventana esté abierta." << std::endl;
    return false;
  }
  ::close(fd);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return true;
}

void attach_load_error_page(WebKitWebView* view) {
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
}

int run_desktop_window(const WindowOptions& options) {
  // Without argv GTK knows no program name; the menu entry's StartupWMClass
  // and the installed icon are both "orvalis".
  g_set_prgname("orvalis");
  g_set_application_name(options.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "No se pudo abrir la ventana: no hay una pantalla disponible." << std::endl;
    return 1;
  }

  gtk_window_set_default_icon_name("orvalis");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_widget_set_size_request(window, options.min_width, options.min_height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  DownloadBar bar = make_download_bar();
  DownloadHandler downloads(options.download_dir,
                            [&bar](const DownloadOutcome& outcome) { show_outcome(bar, outcome); });

  GtkWidget* view = webkit_web_view_new();
  if (!options.cookie_file.empty()) {
    (void)keep_cookies(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), options.cookie_file);
  }
  downloads.attach(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)));
  attach_load_error_page(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), view);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar.bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  if (options.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);

  gtk_main();
  return 0;
}

}  // namespace orvalis::desktop
