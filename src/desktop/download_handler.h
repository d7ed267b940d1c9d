// Saves what the pages send as downloads (documents, study files) into one
// folder, each under its own unique name, and says where each one went.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

namespace orvalis::desktop {

struct DownloadOutcome {
  bool ok = false;
  std::filesystem::path path;  // when ok: where the file was saved
  std::string message;         // Spanish text for the user, success or failure
};

// Called on the GTK main thread once per download, when it has ended.
using DownloadNotifier = std::function<void(const DownloadOutcome&)>;

// "Archivo guardado en {path}".
std::string download_saved_message(const std::filesystem::path& path);

// Handles every download of one WebKitWebContext: the file goes into
// `folder` (created when missing) under reserve_download_path's name; a
// download is never written over an existing file; a failed download leaves
// no file behind. Every download ends with exactly one call of `notify`.
//
// Lifetime: the handler must outlive every download it has started; new
// downloads after its destruction are left to WebKit. Use it on the GTK main
// thread only.
class DownloadHandler {
 public:
  DownloadHandler(std::filesystem::path folder, DownloadNotifier notify);
  ~DownloadHandler();  // disconnects from the context it was attached to
  DownloadHandler(const DownloadHandler&) = delete;
  DownloadHandler& operator=(const DownloadHandler&) = delete;

  // Connects to the context's "download-started" (keeping a reference to
  // the context); call at most once.
  void attach(WebKitWebContext* context);

  // Internal: the per-download signal handlers report through these.
  const std::filesystem::path& folder() const { return folder_; }
  void report(const DownloadOutcome& outcome) const;

 private:
  std::filesystem::path folder_;
  DownloadNotifier notify_;
  WebKitWebContext* context_ = nullptr;
  gulong handler_id_ = 0;
};

}  // namespace orvalis::desktop
