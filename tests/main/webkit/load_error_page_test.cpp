// The window's page for a server that does not answer, in a real WebKit web
// view. Needs an X display (run under Xvfb).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "desktop/desktop_window.h"

namespace orvalis::desktop {
namespace {

// A loopback port with nothing on it right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

class LoadErrorPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context_)));
    attach_load_error_page(view_);
  }

  void TearDown() override {
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
    g_object_unref(context_);
  }

  // Runs the main loop until the page's title is `expected`; a generous
  // guard ends a hang. Returns the title reached.
  std::string wait_for_title(const std::string& expected) {
    bool timed_out = false;
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return FALSE;
        },
        &timed_out);
    while (title() != expected && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(guard);
    return title();
  }

  std::string title() const {
    const char* t = webkit_web_view_get_title(view_);
    return t != nullptr ? t : "";
  }

  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(LoadErrorPageTest, ARefusedPageShowsTheSpanishPageAndAReloadShowsTheServerOnceItListens) {
  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  webkit_web_view_load_uri(view_, url.c_str());
  EXPECT_EQ(wait_for_title("Orvalis"), "Orvalis");
  EXPECT_EQ(webkit_web_view_get_uri(view_), url);  // it stands at the failed address

  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Iniciar sesión</title></head><body></body></html>",
                    "text/html; charset=utf-8");
  });
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
  std::thread serving([&server] { server.listen_after_bind(); });

  webkit_web_view_reload(view_);
  EXPECT_EQ(wait_for_title("Iniciar sesión"), "Iniciar sesión");

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace orvalis::desktop
