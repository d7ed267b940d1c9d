// The desktop program's window: one WebKitGTK web view on the local server,
// with a bar above it that tells the user where each download was saved.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace orvalis::desktop {

struct WindowOptions {
  std::string title = "Orvalis";
  std::string url;  // the page to open, e.g. "http://127.0.0.1:5001/"
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 768;
  bool maximized = true;
  std::filesystem::path download_dir;  // where downloads are saved
  // The window's cookies, kept between runs (an SQLite file, its owner's
  // alone), so a sign-in the user asked to remember lasts as in a browser.
  // Empty: cookies last while the window is open.
  std::filesystem::path cookie_file;
};

// Makes `context` keep its cookies in `file` (SQLite), created first with
// mode 0600 and its folder with 0700; an existing file is set to 0600. False
// (cookies then last while the window is open) when the file cannot be
// made; a line on standard output says why. GTK main thread only.
bool keep_cookies(WebKitWebContext* context, const std::filesystem::path& file);

// Makes `view` show a Spanish page, titled "Orvalis", instead of WebKit's
// own when a page cannot be loaded (the server still starting, or gone),
// and log the failure on standard output. The page stands at the failed
// address, so reloading (its "Reintentar" button, F5) tries that again.
// GTK main thread only.
void attach_load_error_page(WebKitWebView* view);

// Initialises GTK, opens the window on `options.url` and runs the GTK main
// loop until the user closes the window. Call once per process, on the main
// thread. Returns 0 after the window was closed, 1 when GTK cannot start
// (no display); a message on standard error says why.
int run_desktop_window(const WindowOptions& options);

}  // namespace orvalis::desktop
