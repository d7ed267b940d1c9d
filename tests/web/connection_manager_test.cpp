// The connection manager's own limits, with short times and a serve
// function that answers a fixed text, over real loopback sockets.
#include "web/connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 whose accepted connections go to a manager.
class Loopback {
 public:
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Loopback() { ::close(listener_); }

  // A client socket whose server side `manager` has adopted. The client
  // gives up on a read after two seconds.
  int connect(ConnectionManager& manager) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    manager.adopt(::accept(listener_, nullptr, nullptr));
    return fd;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes (or the read time-out).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads a request's head through `stream` one byte at a time, as the HTTP
// library does; false when the stream ends first.
bool read_head(httplib::Stream& stream, std::string& head) {
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stream.read(&c, 1) != 1) return false;
    head.push_back(c);
  }
  return true;
}

// Reads one fixed-size answer of the test's serve function.
std::string read_answer(int fd) {
  std::string out;
  char c = 0;
  while (!out.ends_with("\r\n\r\nok") && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

class ConnectionManagerTest : public ::testing::Test {
 protected:
  explicit ConnectionManagerTest(ConnectionLimits limits = short_limits())
      : manager_(
            limits, no_proxies_,
            [](httplib::Stream& stream, bool) {
              // Reads the head, answers "ok", keeps the connection.
              std::string head;
              if (!read_head(stream, head)) return false;
              const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
              return stream.write(answer.data(), answer.size()) ==
                     static_cast<ssize_t>(answer.size());
            },
            [](int status) { return "pagina " + std::to_string(status); }) {
    manager_.start();
  }

  static ConnectionLimits short_limits() {
    ConnectionLimits limits;
    limits.request_deadline = 300ms;
    limits.idle_timeout = 300ms;
    limits.max_per_client = 3;
    limits.threads = 2;
    return limits;
  }

  TrustedProxies no_proxies_;
  Loopback loopback_;
  ConnectionManager manager_;
};

TEST_F(ConnectionManagerTest, ServesSeveralRequestsOnOneConnection) {
  const int fd = loopback_.connect(manager_);
  // Two requests in one packet, then one in pieces.
  send_text(fd, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_NE(read_answer(fd).find("200 OK"), std::string::npos);
  EXPECT_NE(read_answer(fd).find("200 OK"), std::string::npos);
  send_text(fd, "GET /c HT");
  send_text(fd, "TP/1.1\r\n\r\n");
  EXPECT_NE(read_answer(fd).find("200 OK"), std::string::npos);
  ::close(fd);
}

TEST_F(ConnectionManagerTest, AHeadNotCompleteWithinTheDeadlineIs408) {
  const int fd = loopback_.connect(manager_);
  send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  // More bytes keep arriving, but the deadline counts from the first one.
  // (The server may close while they come: a failed send is expected.)
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1) break;
  }
  const std::string answer = read_all(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  EXPECT_NE(answer.find("pagina 408"), std::string::npos);
  ::close(fd);
}

TEST_F(ConnectionManagerTest, IdleConnectionsCloseAfterTheIdleTime) {
  const int fd = loopback_.connect(manager_);
  EXPECT_EQ(read_all(fd), "");  // closed by the server well before the client's 2 s
  ::close(fd);
}

TEST_F(ConnectionManagerTest, ConnectionsPerClientAreCapped) {
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) open.push_back(loopback_.connect(manager_));
  const int refused = loopback_.connect(manager_);
  EXPECT_EQ(read_all(refused).rfind("HTTP/1.1 503", 0), 0u);
  ::close(refused);
  // The capped client's own connections still serve.
  send_text(open[0], "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(read_answer(open[0]).find("200 OK"), std::string::npos);
  for (const int fd : open) ::close(fd);
}

TEST_F(ConnectionManagerTest, BadFramingIsRefusedBeforeAnyHandler) {
  struct Case {
    const char* request;
    const char* status;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello!", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "200"},
  };
  for (const Case& c : cases) {
    const int fd = loopback_.connect(manager_);
    send_text(fd, c.request);
    const std::string answer = read_answer(fd);
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request;
    ::close(fd);
  }
  const int fd = loopback_.connect(manager_);
  send_text(fd, "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'));
  EXPECT_EQ(read_all(fd).rfind("HTTP/1.1 431", 0), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

// Reads from `fd` until `text` has arrived (or the client's read time-out).
std::string read_until(int fd, std::string_view text) {
  std::string out;
  char c = 0;
  while (out.find(text) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

TEST(ConnectionManagerWritesTest, HeadsGoWithTheirBodyAndNothingWaitsForIt) {
  // A "100 Continue" reaches the client before it sends the body; a head
  // written apart from its body arrives with it; a head with no body, on an
  // answer that ends the connection, still arrives.
  ConnectionLimits limits;
  limits.request_deadline = 300ms;
  limits.threads = 2;
  TrustedProxies no_proxies;
  Loopback loopback;
  ConnectionManager manager(
      limits, no_proxies,
      [](httplib::Stream& stream, bool) {
        std::string head;
        if (!read_head(stream, head)) return false;
        char c = 0;
        const auto write = [&](std::string_view text) {
          return stream.write(text.data(), text.size()) == static_cast<ssize_t>(text.size());
        };
        if (head.starts_with("POST")) {
          if (!write("HTTP/1.1 100 Continue\r\n\r\n") || stream.read(&c, 1) != 1) return false;
          return write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n") && write("body");
        }
        (void)write("HTTP/1.1 302 Found\r\nLocation: /x\r\nConnection: close\r\n\r\n");
        return false;
      },
      [](int status) { return "pagina " + std::to_string(status); });
  manager.start();
  const int fd = loopback.connect(manager);
  send_text(fd, "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
  EXPECT_NE(read_until(fd, "\r\n\r\n").find("100 Continue"), std::string::npos);
  send_text(fd, "x");
  EXPECT_TRUE(read_until(fd, "body").ends_with("Content-Length: 4\r\n\r\nbody"));
  send_text(fd, "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(fd), "HTTP/1.1 302 Found\r\nLocation: /x\r\nConnection: close\r\n\r\n");
  ::close(fd);
}

}  // namespace
}  // namespace orvalis
