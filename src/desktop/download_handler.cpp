#include "desktop/download_handler.h"

#include <iostream>
#include <memory>
#include <system_error>

#include "desktop/download_paths.h"

namespace orvalis::desktop {
namespace {

constexpr const char* kStateKey = "orvalis-download-state";

// Lives as long as its WebKitDownload (freed with the object's data).
struct DownloadState {
  const DownloadHandler* handler = nullptr;
  std::filesystem::path path;  // the reserved file, once decided
  std::string name;            // the suggested name, for failure messages
  bool failed = false;
  bool reported = false;
};

void report_once(DownloadState* state, const DownloadOutcome& outcome) {
  if (state->reported) return;
  state->reported = true;
  state->handler->report(outcome);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  state->name = safe_download_name(suggested != nullptr ? suggested : "");
  const ReservedDownload reserved = reserve_download_path(state->handler->folder(), state->name);
  if (!reserved.ok) {
    std::cout << "No se pudo reservar la descarga en " << state->handler->folder().string() << ": "
              << reserved.error << std::endl;
    report_once(state, {false,
                        {},
                        "No se pudo guardar el archivo en la carpeta " +
                            state->handler->folder().string() + "."});
    webkit_download_cancel(download);
    return TRUE;
  }
  state->path = reserved.path;
  gchar* uri = g_filename_to_uri(state->path.c_str(), nullptr, nullptr);
  // The reserved file is our own empty placeholder, created a moment ago.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload* /*download*/, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  state->failed = true;
  std::cout << "Descarga fallida (" << state->name
            << "): " << (error != nullptr ? error->message : "llegó incompleta") << std::endl;
  if (!state->path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(state->path, ignored);
  }
  report_once(state, {false, {}, "No se pudo descargar el archivo " + state->name + "."});
}

// Whether fewer bytes arrived than the response announced. The network
// layer may end a download cut off by the server's closing the connection
// as a success; a truncated document must not be reported as saved. Only an
// uncompressed body's length can be compared with Content-Length.
bool arrived_truncated(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0) return false;
  return webkit_download_get_received_data_length(download) < announced;
}

// WebKit emits "finished" after "failed" too; only a clean end is a success.
void on_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (state->failed || state->path.empty()) return;
  if (arrived_truncated(download)) {
    on_failed(download, nullptr, data);
    return;
  }
  report_once(state, {true, state->path, download_saved_message(state->path)});
}

void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer data) {
  auto state = std::make_unique<DownloadState>();
  state->handler = static_cast<const DownloadHandler*>(data);
  DownloadState* raw = state.release();
  g_object_set_data_full(G_OBJECT(download), kStateKey, raw,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), raw);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), raw);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), raw);
}

}  // namespace

std::string download_saved_message(const std::filesystem::path& path) {
  return "Archivo guardado en " + path.string();
}

DownloadHandler::DownloadHandler(std::filesystem::path folder, DownloadNotifier notify)
    : folder_(std::move(folder)), notify_(std::move(notify)) {}

DownloadHandler::~DownloadHandler() {
  if (context_ == nullptr) return;
  g_signal_handler_disconnect(context_, handler_id_);
  g_object_unref(context_);
}

void DownloadHandler::attach(WebKitWebContext* context) {
  context_ = WEBKIT_WEB_CONTEXT(g_object_ref(context));
  handler_id_ =
      g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

void DownloadHandler::report(const DownloadOutcome& outcome) const {
  if (outcome.ok) std::cout << outcome.message << std::endl;
  if (notify_) notify_(outcome);
}

}  // namespace orvalis::desktop
