// The desktop program's window: one WebKitGTK web view on the local server,
// with a bar above it that tells the user where each download was saved.
#pragma once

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
};

// Initialises GTK, opens the window on `options.url` and runs the GTK main
// loop until the user closes the window. Call once per process, on the main
// thread. Returns 0 after the window was closed, 1 when GTK cannot start
// (no display); a message on standard error says why.
int run_desktop_window(const WindowOptions& options);

}  // namespace orvalis::desktop
