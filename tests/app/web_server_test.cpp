// The web server's request handling over real HTTP: limits, proxy headers,
// body reading, error pages, security headers.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/test_server.h"
#include "test_routes.h"

namespace orvalis::testing {
namespace {

// A raw TCP connection to the test server, for what a well-behaved client
// never sends. Reads give up after `read_timeout`.
class RawConnection {
 public:
  // There is no error return: connected() tells whether the connection stands. If socket() fails,
  // the -1 it gives makes connect() fail too, so both failures show there.
  explicit RawConnection(int port, std::chrono::seconds read_timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The limit holds for each recv, not for a whole answer: status_line() starts a new wait with
    // every byte it asks for.
    timeval tv{static_cast<time_t>(read_timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  // The object owns its descriptor, and a copy would close it twice. It cannot be moved either, so
  // a list of connections has to hold pointers.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view text) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into a plain false. Without
    // it SIGPIPE would end the whole test program. A partial write counts as failure too.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The answer's first line, or "" when none came in time.
  std::string status_line() {
    // Reads byte by byte and stops at the carriage return, leaving the rest of the answer unread
    // in the socket, so a second call would not give the next status line. A time-out or close
    // midway returns what had come so far, and 200 characters is the most it gathers.
    std::string out;
    char c = 0;
    while (out.size() < 200 && ::recv(fd_, &c, 1, 0) == 1 && c != '\r') out.push_back(c);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Googletest builds this fixture anew for each test, so every test talks to a server of its own
// and none finds requests counted by an earlier one.
class WebServerTest : public ::testing::Test {
 protected:
  WebServerTest()
      : server_([this](App& app) { add_test_routes(app, &gate_); }), client_(server_.client()) {}

  std::string own_origin() const { return server_.base_url(); }

  // The order of these members matters. The routes keep a pointer to the gate, so it is built
  // before the server and destroyed after it; the client goes first of all.
  Gate gate_;
  TestServer server_;
  HttpClient client_;
};

TEST_F(WebServerTest, EleventhPostInAMinuteIsRefusedPerClientAddress) {
  const Headers via_proxy = {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(client_.post_form("/prueba/limitado", {}, via_proxy).status, 200) << i;
  }
  EXPECT_EQ(client_.post_form("/prueba/limitado", {}, via_proxy).status, 429);
  // Counted under the last address: another first address changes nothing.
  const HttpResponse again =
      client_.post_form("/prueba/limitado", {}, {{"X-Forwarded-For", "198.51.100.1, 10.0.0.1"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_NE(again.body.find("Demasiadas solicitudes"), std::string::npos);
  // Another last address, or the direct peer, has its own counter.
  EXPECT_EQ(client_.post_form("/prueba/limitado", {}, {{"X-Forwarded-For", "10.0.0.2"}}).status,
            200);
  EXPECT_EQ(client_.post_form("/prueba/limitado", {}).status, 200);
  // GET is not counted (nor routed: the route is POST only).
  EXPECT_EQ(client_.get("/prueba/limitado", via_proxy).status, 405);
}

// Reads the limit from the route table instead of posting eleven times. The null for GET means
// that opening the sign-in page uses up nothing of the ten.
TEST_F(WebServerTest, SignInPageDeclaresTenPostsPerMinute) {
  const Route* login = server_.app().router().find_endpoint("auth.login");
  ASSERT_NE(login, nullptr);
  ASSERT_NE(login->limit_for("POST"), nullptr);
  EXPECT_EQ(login->limit_for("POST")->count, 10);
  EXPECT_EQ(login->limit_for("GET"), nullptr);
}

// This fixture's server accepts the loopback client as a proxy, so its headers are believed.
// UntrustedPeerTest sends the same four headers from a peer that is not accepted.
TEST_F(WebServerTest, ProxyHeadersSetClientSchemeHostAndPrefix) {
  const Headers proxy = {{"X-Forwarded-For", "192.0.2.1, 192.0.2.7"},
                         {"X-Forwarded-Proto", "https"},
                         {"X-Forwarded-Host", "clinica.example"},
                         {"X-Forwarded-Prefix", "/Orvalis"}};
  const auto view = nlohmann::json::parse(client_.get("/prueba/cliente", proxy).body);
  EXPECT_EQ(view["address"], "192.0.2.7");
  EXPECT_EQ(view["scheme"], "https");
  EXPECT_EQ(view["host"], "clinica.example");
  EXPECT_EQ(view["prefix"], "/Orvalis");
  // An address the server builds for its own route: the prefix goes in front, the space in "a b"
  // becomes %20, and the slash within the last value stays a slash.
  EXPECT_EQ(view["url"], "/Orvalis/prueba/param/a%20b/1/x/y");

  const auto direct = nlohmann::json::parse(client_.get("/prueba/cliente").body);
  EXPECT_EQ(direct["address"], "127.0.0.1");
  EXPECT_EQ(direct["scheme"], "http");
  EXPECT_EQ(direct["prefix"], "");
}

TEST_F(WebServerTest, RedirectsAndPagesHonourThePrefix) {
  const Headers proxy = {{"X-Forwarded-Prefix", "/Orvalis"}};
  EXPECT_EQ(client_.get("/prueba/ir", proxy).location(), "/Orvalis/iniciosesion");
  EXPECT_EQ(client_.get("/", proxy).location(), "/Orvalis/iniciosesion");
  // The return address in next carries the prefix as well, and each slash in it is encoded as %2F,
  // so /Orvalis/prueba/requerido travels as one query value.
  EXPECT_EQ(client_.get("/prueba/requerido", proxy).location(),
            "/Orvalis/iniciosesion?next=%2FOrvalis%2Fprueba%2Frequerido");
  const HttpResponse page = client_.get("/iniciosesion", proxy);
  const auto css = page.body.find("href=\"/Orvalis/static/v/");
  ASSERT_NE(css, std::string::npos);
  // href=" (6), /Orvalis/static/v/ (18), the version (16)
  EXPECT_EQ(page.body.find("/vendor/bootstrap/css/bootstrap.min.css\"", css), css + 40);
  EXPECT_NE(page.body.find("action=\"/Orvalis/iniciosesion\""), std::string::npos);
}

TEST_F(WebServerTest, BodyOverSixteenMebibytesIs413) {
  // 17 MiB is 17,825,792 bytes, one MiB over the limit of 16,777,216.
  const std::string big(17 * 1024 * 1024, 'a');
  const HttpResponse res = client_.post_body("/prueba/eco", big, "application/octet-stream");
  EXPECT_EQ(res.status, 413);
  EXPECT_NE(res.body.find("Contenido demasiado grande"), std::string::npos);
  // The connection (or a new one) still serves.
  EXPECT_EQ(client_.get("/iniciosesion").status, 200);
}

// A chunked body announces no total length, so the server cannot refuse it from the head and has
// to count the bytes as they come.
TEST_F(WebServerTest, ChunkedBodyOverTheLimitIs413Too) {
  const std::string big(17 * 1024 * 1024, 'a');
  const HttpResponse res = client_.post_body("/prueba/eco", big, "application/octet-stream",
                                             {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(res.status, 413);
  // A new client, so that this check does not depend on what became of the connection whose body
  // was refused.
  HttpClient fresh = server_.client();
  EXPECT_EQ(fresh.get("/iniciosesion").status, 200);
}

TEST_F(WebServerTest, ReadsLongFormsMultipartAndJson) {
  const std::string long_text(100 * 1024, 'x');  // far beyond the library's 8 KiB form cap
  // Outer spaces are trimmed from form values: "  dolor  " comes back as "dolor". The long field
  // must come back with all its 102,400 characters.
  auto res = client_.post_form("/prueba/eco", {{"motivo", "  dolor  "}, {"evolucion", long_text}});
  ASSERT_EQ(res.status, 200);
  auto echo = nlohmann::json::parse(res.body);
  EXPECT_EQ(echo["form"]["motivo"], "dolor");
  EXPECT_EQ(echo["form"]["evolucion"].get<std::string>().size(), long_text.size());

  const std::string pdf(300 * 1024, '\x01');
  // The part with an empty file name is an ordinary field: it lands under form, trimmed like the
  // others, and only the second part counts as a file.
  res = client_.post_multipart("/prueba/eco", {{"descripcion", " placa ", "", ""},
                                               {"archivo", pdf, "placa.pdf", "application/pdf"}});
  ASSERT_EQ(res.status, 200);
  echo = nlohmann::json::parse(res.body);
  EXPECT_EQ(echo["form"]["descripcion"], "placa");
  // An assertion that stops the test, because the lines below index the first file.
  ASSERT_EQ(echo["files"].size(), 1u);
  EXPECT_EQ(echo["files"][0]["filename"], "placa.pdf");
  EXPECT_EQ(echo["files"][0]["size"], pdf.size());

  res = client_.post_json("/prueba/eco", {{"estado", "confirmado"}});
  EXPECT_EQ(nlohmann::json::parse(res.body)["json"]["estado"], "confirmado");
}

TEST_F(WebServerTest, PathPlaceholdersAreDecoded) {
  // The escapes are UTF-8 bytes: %C3%AD is í and %C3%A9 is é. The last placeholder takes
  // everything left of the path, slashes included, while the first two take one segment each.
  const HttpResponse res = client_.get("/prueba/param/Mar%C3%ADa%20Jos%C3%A9/42/a/b%20c.pdf");
  ASSERT_EQ(res.status, 200);
  const auto p = nlohmann::json::parse(res.body);
  EXPECT_EQ(p["nombre"], "María José");
  EXPECT_EQ(p["n"], 42);
  EXPECT_EQ(p["resto"], "a/b c.pdf");
  // Here x stands where the number belongs. The route then does not match at all, which gives 404
  // and not an error from the handler.
  EXPECT_EQ(client_.get("/prueba/param/a/x/b").status, 404);
}

TEST_F(WebServerTest, PostFromAnotherOriginIs403) {
  struct Case {
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {{}, 200},
      {{{"Origin", own_origin()}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "https://clinica.example"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "clinica.example"}},
       200},
      {{{"Origin", own_origin()}, {"X-Forwarded-Proto", "https"}}, 403},
  };
  for (const Case& c : cases) {
    const HttpResponse res = client_.post_form("/prueba/eco", {{"a", "b"}}, c.headers);
    // The first case has no headers, and front() on an empty list is undefined, hence the test for
    // empty in the message.
    EXPECT_EQ(res.status, c.status) << (c.headers.empty() ? "" : c.headers.front().second);
  }
  // Only the post is refused: the same foreign origin on a GET is answered.
  EXPECT_EQ(client_.get("/prueba/cliente", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(WebServerTest, PostWithoutOriginIsJudgedBySecFetchSiteThenReferer) {
  struct Case {
    Headers headers;
    int status;
  };
  // Sec-Fetch-Site decides alone when it is there: in the sixth case same-origin is accepted
  // although the Referer is foreign. The Referer counts by its origin only, so the path and query
  // of /pacientes?q=1 do not matter, and one that cannot be read as an address is refused.
  const Case cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Referer", "http://evil.example/formulario"}}, 403},
      {{{"Referer", own_origin() + "/pacientes?q=1"}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://evil.example/"}}, 403},
      {{{"Referer", "no es una dirección"}}, 403},
  };
  for (const Case& c : cases) {
    const HttpResponse res = client_.post_form("/prueba/eco", {{"a", "b"}}, c.headers);
    EXPECT_EQ(res.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
  }
}

// A server whose only trusted proxy is an address the tests never use:
// the loopback client is an ordinary client.
class UntrustedPeerTest : public ::testing::Test {
 protected:
  UntrustedPeerTest()
      : server_([](App& app) { add_test_routes(app); }, {{"TRUSTED_PROXIES", "192.0.2.250"}}),
        client_(server_.client()) {}

  TestServer server_;
  HttpClient client_;
};

TEST_F(UntrustedPeerTest, RotatingForwardedForDoesNotEscapeTheRateLimit) {
  for (int i = 0; i < 10; ++i) {
    const Headers spoofed = {{"X-Forwarded-For", "203.0.113." + std::to_string(i + 1)}};
    EXPECT_EQ(client_.post_form("/prueba/limitado", {}, spoofed).status, 200) << i;
  }
  EXPECT_EQ(client_.post_form("/prueba/limitado", {}, {{"X-Forwarded-For", "203.0.113.99"}}).status,
            429);
}

TEST_F(UntrustedPeerTest, ForwardedHeadersAreIgnored) {
  const Headers forged = {{"X-Forwarded-For", "192.0.2.7"},
                          {"X-Forwarded-Proto", "https"},
                          {"X-Forwarded-Host", "evil.example"},
                          {"X-Forwarded-Prefix", "//evil.example"}};
  const auto view = nlohmann::json::parse(client_.get("/prueba/cliente", forged).body);
  EXPECT_EQ(view["address"], "127.0.0.1");
  EXPECT_EQ(view["scheme"], "http");
  // The host is the one from the request's own Host header, port included.
  EXPECT_EQ(view["host"], "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(view["prefix"], "");
  // A browser reads a Location that starts with two slashes as another host, so a believed prefix
  // would have sent the redirect away from this server.
  EXPECT_EQ(client_.get("/prueba/ir", forged).location(), "/iniciosesion");
  // The forwarded host does not move the accepted origin either.
  EXPECT_EQ(
      client_
          .post_form("/prueba/eco", {},
                     {{"Origin", "http://evil.example"}, {"X-Forwarded-Host", "evil.example"}})
          .status,
      403);
}

// The peer is an accepted proxy here, so it is the value itself that gets each of these prefixes
// dropped. Browsers treat a backslash after the first slash like a second slash, which is why that
// form is in the list.
TEST_F(WebServerTest, ForwardedPrefixThatIsNoPlainPathIsIgnored) {
  for (const char* prefix : {"//evil.example", "/a//evil.example", "/\\evil.example",
                             "https://evil.example", "/a b", "/a\tb"}) {
    const HttpResponse res = client_.get("/prueba/ir", {{"X-Forwarded-Prefix", prefix}});
    EXPECT_EQ(res.location(), "/iniciosesion") << prefix;
  }
  // The slash at the end of a good prefix is dropped before joining, so the result has no double
  // slash before iniciosesion.
  EXPECT_EQ(client_.get("/prueba/ir", {{"X-Forwarded-Prefix", "/sede/orvalis/"}}).location(),
            "/sede/orvalis/iniciosesion");
}

TEST_F(WebServerTest, TwoDifferentContentLengthsAre400) {
  RawConnection conn(server_.port());
  // The body a=b has 3 bytes and fits the first length only. A server that went by the second
  // would wait for 27 more, and status_line() would come back empty after its time-out.
  ASSERT_TRUE(conn.send(
      "POST /prueba/eco HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
      "\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\na=b"));
  EXPECT_EQ(conn.status_line(), "HTTP/1.1 400 Bad Request");
}

TEST_F(WebServerTest, ANulInThePathIs404) {
  // Shows that the file is there, so the 404 below comes from the %00. Cut at the decoded NUL, as
  // a C string would be, the first path would name this very file.
  EXPECT_EQ(client_.get("/static/css/orvalis.css").status, 200);
  for (const char* path : {"/static/css/orvalis.css%00.js", "/prueba/param/a%00b/1/c"}) {
    EXPECT_EQ(client_.get(path).status, 404) << path;
  }
}

TEST_F(WebServerTest, SlowClientsDoNotStarveOthers) {
  // More connections than request threads, each sending its head one
  // byte at a time.
  constexpr int kSlow = 300;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_.port()));
    ASSERT_TRUE(slow.back()->connected());
    // The first letter of GET; the thread below goes on with the rest of the request.
    slow.back()->send("G");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // The blank line that ends a request head is left out, so these requests stay unfinished
    // however long the thread runs. The 36 bytes at 200 ms each last over 7 seconds, well past the
    // check below.
    const std::string_view head = "ET /iniciosesion HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 0; i < head.size() && !done; ++i) {
      // The result is ignored on purpose: the server may have closed some of these connections by
      // now.
      for (auto& c : slow) c->send(head.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Gives the thread time for about three rounds, so that all the slow connections are open and
  // partly read when the ordinary request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // An ordinary request is answered at once (the client waits 1 s at most).
  RawConnection normal(server_.port(), std::chrono::seconds(1));
  ASSERT_TRUE(normal.send("GET /iniciosesion HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(normal.status_line(), "HTTP/1.1 200 OK");
  // The thread stops after the round it is in. It uses slow and done by reference, so it is joined
  // before they go out of scope.
  done = true;
  trickle.join();
}

TEST_F(WebServerTest, EveryAnswerCarriesTheSecurityHeaders) {
  struct Case {
    const char* path;
    bool page;
  };
  // The error page for /nada counts as a page like any other. The redirect from /, the JSON answer
  // and the stylesheet carry no X-Frame-Options, which reads as an empty string.
  for (const Case& c : {Case{"/iniciosesion", true}, Case{"/nada", true}, Case{"/", false},
                        Case{"/prueba/cliente", false}, Case{"/static/css/orvalis.css", false}}) {
    SCOPED_TRACE(c.path);
    const HttpResponse res = client_.get(c.path);
    ASSERT_NE(res.status, 0);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res.header("X-Frame-Options"), c.page ? "SAMEORIGIN" : "");
  }
}

TEST_F(WebServerTest, ErrorPagesAreSpanishAndTellNothingInternal) {
  const HttpResponse missing = client_.get("/no-existe");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Página no encontrada"), std::string::npos);

  ::testing::internal::CaptureStdout();
  const HttpResponse failed = client_.get("/prueba/falla");
  // The log is read as soon as the answer is in, so the server has to write its line before it
  // answers.
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("Error interno del servidor"), std::string::npos);
  EXPECT_EQ(failed.body.find("SELECT"), std::string::npos);
  // The headers are searched too, since error text could leave by them as well as by the body.
  for (const auto& [name, value] : failed.headers) {
    EXPECT_EQ(value.find("SELECT"), std::string::npos) << name;
  }
  // One failed request makes exactly one log line, holding both the request and the error text
  // that the client was not shown. The earlier 404 came before the capture and is not counted.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("GET /prueba/falla"), std::string::npos);
  EXPECT_NE(log.find("SELECT clave_secreta"), std::string::npos);
}

TEST_F(WebServerTest, ServesBootstrapFromOwnStaticFolder) {
  const HttpResponse css = client_.get("/static/vendor/bootstrap/css/bootstrap.min.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css");
  EXPECT_EQ(css.header("Cache-Control"), "no-cache");
  EXPECT_EQ(client_.get("/static/vendor/bootstrap/js/bootstrap.bundle.min.js").status, 200);
  EXPECT_EQ(client_.get("/static/../src/web/server.cpp").status, 404);
}

// The versioned address of `file` as a page of this server writes it.
std::string versioned_static_url(HttpClient& client, const std::string& file) {
  const std::string page = client.get("/iniciosesion").body;
  const auto start = page.find("/static/v/");
  if (start == std::string::npos) return "";
  // The search starts after the 10 characters of /static/v/, so it finds the slash that ends the
  // version. The text up to there, without that slash, is joined to the wanted file, which need
  // not be the one the page links.
  const auto end = page.find('/', start + std::string("/static/v/").size());
  return page.substr(start, end - start) + "/" + file;
}

std::string brotli_decoded(const std::string& in) {
  std::string out(4 * 1024 * 1024, '\0');
  // Goes in as the room available and comes out as the bytes written. The one-shot decoder needs
  // room for the whole result, so a file over 4 MiB would count as not decoded.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "<not brotli>";
  out.resize(size);
  return out;
}

std::string gzip_decoded(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper, so data in
  // its own zlib format fails here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<not gzip>";
  std::string out(4 * 1024 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Everything is inflated in one call. Only Z_STREAM_END means a complete stream whose checksum
  // fits; cut-off input or a result over 4 MiB gives another code and so the error text.
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

TEST_F(WebServerTest, StaticFilesCarryCachingHeadersAndStoredCompressedForms) {
  const std::string file = "vendor/bootstrap/css/bootstrap.min.css";
  const std::string url = versioned_static_url(client_, file);
  ASSERT_NE(url.find("/static/v/"), std::string::npos) << url;
  const HttpResponse plain = client_.get(url);
  ASSERT_EQ(plain.status, 200);
  // Makes sure the file is large enough for the size comparison with the compressed forms to mean
  // something.
  ASSERT_GT(plain.body.size(), 100'000u);
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");

  struct Case {
    const char* accept;
    const char* encoding;
    std::string (*decode)(const std::string&);
  };
  // With all three accepted alike, brotli wins over gzip. In the last case q=0 forbids brotli, so
  // gzip is sent although its weight is only 0.8.
  for (const Case& c :
       {Case{"gzip, deflate, br", "br", &brotli_decoded}, Case{"gzip", "gzip", &gzip_decoded},
        Case{"br;q=0, gzip;q=0.8", "gzip", &gzip_decoded}}) {
    SCOPED_TRACE(c.accept);
    const HttpResponse res = client_.get(url, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Encoding"), c.encoding);
    EXPECT_LT(res.body.size(), plain.body.size() / 4);
    // Compared as a plain truth value, so that a failure does not print two whole stylesheets.
    EXPECT_TRUE(c.decode(res.body) == plain.body);
    EXPECT_FALSE(res.header("ETag").empty());
    // Each form needs a tag of its own, because the bytes sent differ though the file is the same.
    EXPECT_NE(res.header("ETag"), plain.header("ETag"));
    // Revalidation with any form's tag answers 304 without a body.
    const HttpResponse again = client_.get(url, {{"If-None-Match", res.header("ETag")}});
    // This request names no encoding, yet the tag of the compressed form is still recognised.
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
  }

  // Without the version, or with another one (a page drawn before the files
  // changed), the same bytes come, revalidated on every use.
  for (const std::string& other : {"/static/" + file, "/static/v/0123456789abcdef/" + file}) {
    SCOPED_TRACE(other);
    const HttpResponse res = client_.get(other);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Cache-Control"), "no-cache");
    EXPECT_TRUE(res.body == plain.body);
  }
  // Without a version, vendor stands in its place, and what follows it names no file.
  EXPECT_EQ(client_.get("/static/v/" + file).status, 404);
  EXPECT_EQ(client_.get("/static/css/no-existe.css").status, 404);
}

TEST_F(WebServerTest, PagesAndFilesAreNeitherCompressedOnTheFlyNorStored) {
  for (const char* path : {"/iniciosesion", "/prueba/descarga"}) {
    SCOPED_TRACE(path);
    // The client accepts both encodings, but only static files have compressed forms, so these
    // answers come as they are.
    const HttpResponse res = client_.get(path, {{"Accept-Encoding", "br, gzip"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Encoding"), "");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
  }
}

// No route wants this body, yet it must not be left on a kept connection, where its bytes would be
// taken for the next request.
TEST_F(WebServerTest, MultipartPostToAnUnknownPathIs404) {
  const HttpResponse res = client_.post_multipart(
      "/no-existe", {{"campo", "valor", "", ""}, {"archivo", "contenido", "a.txt", "text/plain"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("Página no encontrada"), std::string::npos);
  EXPECT_EQ(client_.get("/no-existe", {{"Accept-Encoding", "br"}}).header("Content-Encoding"), "");
  // The connection stays usable.
  EXPECT_EQ(client_.get("/iniciosesion").status, 200);
}

TEST_F(WebServerTest, DownloadsAreAttachmentsWithSafeNames) {
  const HttpResponse res = client_.get("/prueba/descarga");
  EXPECT_EQ(res.header("Content-Type"), "application/pdf");
  // The plain name replaces each byte outside ASCII, so í and é become two underscores each, and a
  // quote becomes one. The second name keeps the real text as percent-encoded UTF-8.
  EXPECT_EQ(res.header("Content-Disposition"),
            "attachment; filename=\"Historia cl__nica _P__rez_.pdf\"; "
            "filename*=UTF-8''Historia%20cl%C3%ADnica%20%22P%C3%A9rez%22.pdf");
}

TEST_F(WebServerTest, SlowHandlersDoNotStarveOtherRequests) {
  constexpr int kSlow = 16;
  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < kSlow; ++i) {
    // The launch policy is needed: a deferred call would not start until get(), and the wait for
    // all sixteen below would never end. Each call has its own client and so its own connection.
    slow.push_back(std::async(std::launch::async, [this] {
      HttpClient c = server_.client();
      return c.get("/prueba/lento");
    }));
  }
  {
    std::unique_lock lock(gate_.mutex);
    gate_.changed.wait(lock, [this] { return gate_.inside == kSlow; });
  }
  // Every slow request holds a thread; a new one is still answered.
  EXPECT_EQ(client_.get("/iniciosesion").status, 200);
  {
    // The flag changes under the lock, so a handler between checking it and going to sleep cannot
    // miss the change. The check above does not stop the test when it fails, so the gate opens in
    // that case too.
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
  }
  gate_.changed.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "tarde");
}

}  // namespace
}  // namespace orvalis::testing
