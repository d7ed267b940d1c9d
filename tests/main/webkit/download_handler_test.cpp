// Downloads through a real WebKit web view from a real HTTP server on
// loopback. Needs an X display (run under Xvfb).
#include "desktop/download_handler.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace orvalis::desktop {
namespace {

namespace fs = std::filesystem;

// Serves the pages' kinds of download on an ephemeral loopback port.
class AttachmentServer {
 public:
  AttachmentServer() {
    server_.Get("/informe", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"informe.pdf\"");
      res.set_content("%PDF-1.4 nuevo", "application/pdf");
    });
    server_.Get("/escape", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"../../escape.txt\"");
      res.set_content("contenido", "text/plain");
    });
    // How a document named after a patient arrives: RFC 5987 UTF-8 name.
    server_.Get("/historia", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition",
                     "attachment; filename*=UTF-8''Historia_Clinica_Mar%C3%ADa_Pe%C3%B1a.pdf");
      res.set_content("%PDF-1.4 historia", "application/pdf");
    });
    // Promises more bytes than it sends, then drops the connection.
    server_.Get("/cortado", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"cortado.pdf\"");
      res.set_content_provider(1 << 20, "application/pdf",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 const std::string part(4096, 'x');
                                 sink.write(part.data(), part.size());
                                 return true;
                               });
    });
    // One request per connection: stop() then need not wait for idle
    // keep-alive connections of the web process.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~AttachmentServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class DownloadHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvalis-webkit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::path(pattern) / "Descargas";
    // Each test gets its own context so that handlers never pile up.
    context_ = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context_)));
    handler_.emplace(dir_, [this](const DownloadOutcome& outcome) {
      outcomes_.push_back(outcome);
      g_main_loop_quit(loop_);
    });
    handler_->attach(context_);
    loop_ = g_main_loop_new(nullptr, FALSE);
  }

  void TearDown() override {
    g_main_loop_unref(loop_);
    handler_.reset();
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
    g_object_unref(context_);
    fs::remove_all(dir_.parent_path());
  }

  // Loads `url` in the view and runs the loop until the download has been
  // reported (or a generous guard against a hang runs out).
  void download(const std::string& url) {
    const size_t before = outcomes_.size();
    webkit_web_view_load_uri(view_, url.c_str());
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return FALSE;
        },
        loop_);
    g_main_loop_run(loop_);
    if (outcomes_.size() > before) g_source_remove(guard);
    ASSERT_EQ(outcomes_.size(), before + 1) << "no download reported for " << url;
    // Let WebKit deliver anything still pending: a second report would show.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  AttachmentServer server_;
  fs::path dir_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<DownloadHandler> handler_;
  GMainLoop* loop_ = nullptr;
  std::vector<DownloadOutcome> outcomes_;
};

TEST_F(DownloadHandlerTest, SavesAnAttachmentUnderAUniqueNameWithoutTouchingTheExistingFile) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "informe.pdf") << "anterior";

  download(server_.url("/informe"));
  ASSERT_TRUE(outcomes_.back().ok) << outcomes_.back().message;
  EXPECT_EQ(outcomes_.back().path, dir_ / "informe (1).pdf");
  EXPECT_EQ(outcomes_.back().message, "Archivo guardado en " + (dir_ / "informe (1).pdf").string());
  EXPECT_EQ(read(dir_ / "informe (1).pdf"), "%PDF-1.4 nuevo");
  EXPECT_EQ(read(dir_ / "informe.pdf"), "anterior");

  download(server_.url("/informe"));
  ASSERT_TRUE(outcomes_.back().ok) << outcomes_.back().message;
  EXPECT_EQ(outcomes_.back().path, dir_ / "informe (2).pdf");
  EXPECT_EQ(outcomes_.size(), 2u);
}

TEST_F(DownloadHandlerTest, KeepsAnAccentedNameAsTheServerSentIt) {
  download(server_.url("/historia"));
  ASSERT_TRUE(outcomes_.back().ok) << outcomes_.back().message;
  EXPECT_EQ(outcomes_.back().path, dir_ / "Historia_Clinica_María_Peña.pdf");
  EXPECT_EQ(read(outcomes_.back().path), "%PDF-1.4 historia");
}

TEST_F(DownloadHandlerTest, ASuggestedPathStaysInsideTheDownloadFolder) {
  download(server_.url("/escape"));
  ASSERT_TRUE(outcomes_.back().ok) << outcomes_.back().message;
  EXPECT_EQ(outcomes_.back().path.parent_path(), dir_);
  EXPECT_EQ(read(outcomes_.back().path), "contenido");
}

TEST_F(DownloadHandlerTest, AnInterruptedDownloadIsReportedAndLeavesNoFile) {
  download(server_.url("/cortado"));
  EXPECT_FALSE(outcomes_.back().ok);
  EXPECT_EQ(outcomes_.back().message, "No se pudo descargar el archivo cortado.pdf.");
  EXPECT_TRUE(!fs::exists(dir_) || fs::is_empty(dir_));
}

}  // namespace
}  // namespace orvalis::desktop
