/*
 * Runs the HTTP client against a local fake server and checks both sides: what the caller gets
 * back and what the server received. A result holds either a reply, whatever its status, or a
 * classified transport error, so tests check has_reply before reading one of them. Failures are
 * provoked with a port that refuses, an answer that is held back, and unusable URLs. The
 * percent-encoding helpers for building URLs are checked last.
 */
#include "shell/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_central.h"

namespace orvalis {
namespace {

using std::chrono::milliseconds;
using testing::FakeCentral;

// A loopback port that is bound but not listening: connecting is refused
// for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below. Since listen is
    // never called, connections are refused, and the open socket keeps the port from being handed
    // to another program.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address holds the port in network byte order, so it must be converted before it goes
    // into a URL.
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClientTest, AnyStatusIsAReplyWithItsBody) {
  FakeCentral fake;
  fake.reply("GET", "/boom", 500, "<html>caído</html>", "text/html");
  HttpClient http;
  const HttpResult r =
      http.send(HttpRequest::make("GET", fake.base_url() + "/boom", milliseconds(3000)));
  ASSERT_TRUE(r.has_reply());
  EXPECT_EQ(r.reply().status, 500);
  EXPECT_EQ(r.reply().body, "<html>caído</html>");
  EXPECT_EQ(r.reply().content_type, "text/html");
  // A body that is not JSON gives an empty optional, not an exception, so callers can probe error
  // pages.
  EXPECT_FALSE(r.reply().json().has_value());
}

TEST(HttpClientTest, JsonBodyAndBearerTokenAreSent) {
  FakeCentral fake;
  fake.reply_json("POST", "/api/x", 200, {{"success", true}, {"n", 3}});
  HttpClient http;
  HttpRequest req = HttpRequest::make("POST", fake.base_url() + "/api/x", milliseconds(3000));
  req.bearer_token = "tok-123";
  req.json_body = nlohmann::json{{"activo", false}, {"nombre", "Núñez"}};
  const HttpResult r = http.send(req);
  ASSERT_TRUE(r.has_reply());
  ASSERT_TRUE(r.reply().json_object().has_value());
  EXPECT_EQ((*r.reply().json_object())["n"], 3);

  // The fake records a request before answering it, so once send has returned with a reply the
  // request is in this list.
  const auto got = fake.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer tok-123");
  EXPECT_EQ(got[0].content_type, "application/json");
  // Comparing parsed values leaves key order and the escaping of ú and ñ out of the check.
  EXPECT_EQ(got[0].json(), (nlohmann::json{{"activo", false}, {"nombre", "Núñez"}}));
}

TEST(HttpClientTest, MultipartCarriesFileAndFieldWithoutExpect) {
  FakeCentral fake;
  fake.reply_json("POST", "/up", 200, {{"success", true}});
  HttpClient http;
  HttpRequest req = HttpRequest::make("POST", fake.base_url() + "/up", milliseconds(5000));
  // Large enough that libcurl would otherwise ask "Expect: 100-continue".
  const std::string big(2 * 1024 * 1024, 'z');
  req.multipart = {{"file", big, "b.sql.enc", "application/octet-stream"},
                   {"meta", R"({"sha256":"ab"})", "", ""}};
  const HttpResult r = http.send(req);
  ASSERT_TRUE(r.has_reply());
  EXPECT_EQ(r.reply().status, 200);
  const auto got = fake.received();
  ASSERT_EQ(got.size(), 1u);
  // A header that was not sent reads as empty text here.
  EXPECT_EQ(got[0].expect, "");
  EXPECT_NE(got[0].content_type.find("multipart/form-data"), std::string::npos);
  // The fake writes each part as name|filename|type|content. The meta part has no filename or
  // type, which leaves three bars in a row.
  EXPECT_NE(got[0].body.find("file|b.sql.enc|application/octet-stream|" + big), std::string::npos);
  EXPECT_NE(got[0].body.find("meta|||{\"sha256\":\"ab\"}"), std::string::npos);
}

TEST(HttpClientTest, PostWithoutBodyIsAnEmptyPost) {
  FakeCentral fake;
  fake.reply_json("POST", "/r", 200, {{"success", true}});
  HttpClient http;
  const HttpResult r =
      http.send(HttpRequest::make("POST", fake.base_url() + "/r", milliseconds(3000)));
  ASSERT_TRUE(r.has_reply());
  const auto got = fake.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "");
}

TEST(HttpClientTest, MethodIsKeptWhateverTheBody) {
  FakeCentral fake;
  HttpClient http;
  // Giving libcurl a body makes it choose POST unless the method is set explicitly, so each of
  // these carries one. No answer is registered for the path; the resulting 404 still counts as a
  // reply.
  for (const char* method : {"PUT", "DELETE", "GET"}) {
    HttpRequest req = HttpRequest::make(method, fake.base_url() + "/m", milliseconds(3000));
    req.json_body = nlohmann::json{{"x", 1}};
    ASSERT_TRUE(http.send(req).has_reply());
  }
  const auto got = fake.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[2].method, "GET");
}

TEST(HttpClientTest, NothingListeningIsConnectionRefused) {
  RefusingPort port;
  HttpClient http;
  const HttpResult r = http.send(HttpRequest::make("GET", port.url(), milliseconds(3000)));
  ASSERT_FALSE(r.has_reply());
  EXPECT_EQ(r.error().kind, TransportErrorKind::kConnectionRefused);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(HttpClientTest, ServerThatNeverAnswersIsATimeout) {
  FakeCentral fake;
  // The server accepts and records the request but sends nothing, so only the client's 1000 ms
  // limit can end the call. The fake's destructor later frees the waiting handler.
  fake.hold("GET", "/slow");
  HttpClient http;
  const HttpResult r =
      http.send(HttpRequest::make("GET", fake.base_url() + "/slow", milliseconds(1000)));
  ASSERT_FALSE(r.has_reply());
  EXPECT_EQ(r.error().kind, TransportErrorKind::kTimeout);
}

TEST(HttpClientTest, TransportFailuresAreClassified) {
  FakeCentral plain;  // speaks HTTP, so a TLS handshake with it fails
  // The .invalid domain is reserved and never resolves. Schemes other than http and https are
  // reported as malformed URLs, as is a URL without a host.
  const struct {
    std::string url;
    TransportErrorKind kind;
  } cases[] = {
      {"http://no-such-host.invalid/", TransportErrorKind::kNameNotResolved},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/", TransportErrorKind::kTls},
      {"ftp://127.0.0.1/x", TransportErrorKind::kMalformedUrl},
      {"file:///etc/passwd", TransportErrorKind::kMalformedUrl},
      {"http://", TransportErrorKind::kMalformedUrl},
  };
  HttpClient http;
  for (const auto& c : cases) {
    const HttpResult r = http.send(HttpRequest::make("GET", c.url, milliseconds(3000)));
    ASSERT_FALSE(r.has_reply()) << c.url;
    // Names are compared instead of enum values so that a failure prints readable text.
    EXPECT_EQ(transport_error_kind_name(r.error().kind), transport_error_kind_name(c.kind))
        << c.url << ": " << r.error().message;
  }
  // The failed TLS handshake must not have been taken for an HTTP request.
  EXPECT_EQ(plain.count(), 0u);
}

TEST(PercentEncodeTest, SegmentKeepsEmailsAndEncodesWhatChangesThePath) {
  // A segment that is just one or two dots is encoded whole, because it would otherwise move the
  // path; dots within a longer segment stay. Other text is encoded byte by byte in UTF-8, so ñ
  // becomes %C3%B1.
  const struct {
    std::string in, out;
  } cases[] = {
      {"ana.perez+1@clinica-x.com", "ana.perez+1@clinica-x.com"},
      {"a/b?c#d%e f", "a%2Fb%3Fc%23d%25e%20f"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"ñandú", "%C3%B1and%C3%BA"},
      {"42", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_segment(c.in), c.out) << c.in;
}

TEST(PercentEncodeTest, StrictKeepsOnlyUnreserved) {
  EXPECT_EQ(percent_encode_strict("Az09_.-~"), "Az09_.-~");
  // Unlike the segment form, this one also encodes @ and +.
  EXPECT_EQ(percent_encode_strict("p/a:s@s%w+d ñ"), "p%2Fa%3As%40s%25w%2Bd%20%C3%B1");
}

}  // namespace
}  // namespace orvalis
