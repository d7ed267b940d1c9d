#include "desktop/server_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace orvalis::desktop {
namespace {

using std::chrono::milliseconds;

// A loopback TCP socket on an ephemeral port; listening when asked, else
// bound only, so that connections to it are refused.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) listen();
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  void listen() { EXPECT_EQ(::listen(fd_, 8), 0); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Short enough for a test, long enough for several attempts.
constexpr ServerWaitLimits kShortLimits{milliseconds(300), milliseconds(100), milliseconds(10)};

TEST(ServerWaitTest, IsReadyOnTheFirstAttemptWhenThePortAnswers) {
  LoopbackSocket server(/*listening=*/true);
  std::ostringstream out;
  const ServerWaitResult result = wait_for_server("127.0.0.1", server.port());
  EXPECT_TRUE(result.ready);
  EXPECT_EQ(result.attempts, 1);
  EXPECT_TRUE(wait_for_server_or_warn("127.0.0.1", server.port(), out));
  EXPECT_EQ(out.str(), "");
}

TEST(ServerWaitTest, WarnsOnceAfterTheLimitWhenThePortNeverAnswers) {
  LoopbackSocket refusing(/*listening=*/false);
  const ServerWaitResult result = wait_for_server("127.0.0.1", refusing.port(), kShortLimits);
  EXPECT_FALSE(result.ready);
  EXPECT_GT(result.attempts, 1);  // it kept trying until the limit

  std::ostringstream out;
  EXPECT_FALSE(wait_for_server_or_warn("127.0.0.1", refusing.port(), out, kShortLimits));
  EXPECT_EQ(out.str(),
            "ADVERTENCIA: el servidor no respondió a tiempo, se abre la ventana igual.\n");
}

TEST(ServerWaitTest, BecomesReadyWhenTheServerStartsListeningDuringTheWait) {
  LoopbackSocket server(/*listening=*/false);
  int asked = 0;
  // The server starts listening before the third attempt: the wait goes on
  // through the refusals and ends ready on that attempt.
  const ServerWaitResult result = wait_for_server(
      "127.0.0.1", server.port(), {milliseconds(60000), milliseconds(500), milliseconds(1)}, [&] {
        if (++asked == 3) server.listen();
        return false;
      });
  EXPECT_TRUE(result.ready);
  EXPECT_EQ(result.attempts, 3);
}

TEST(ServerWaitTest, GivingUpEndsTheWaitAsNotReady) {
  LoopbackSocket refusing(/*listening=*/false);
  int asked = 0;
  const ServerWaitResult result = wait_for_server(
      "127.0.0.1", refusing.port(), {milliseconds(60000), milliseconds(100), milliseconds(1)},
      [&] { return ++asked > 2; });
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(result.attempts, 2);
}

TEST(ServerWaitTest, AHostThatIsNotAnIpv4AddressNeverConnects) {
  const ServerWaitResult result = wait_for_server("localhost", 1, kShortLimits);
  EXPECT_FALSE(result.ready);
}

}  // namespace
}  // namespace orvalis::desktop
