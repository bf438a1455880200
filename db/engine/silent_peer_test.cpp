// Tests of the silent-server settings on real loopback and Unix sockets.
#include "db/engine/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tessaro::db {
namespace {

// Applies limits to a connected loopback socket and reads them back from the kernel, then covers a
// Unix socket pair and an invalid descriptor. A failed read gives -1, which no expectation here
// accepts.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

TEST(SilentPeer, TcpConnectionsGetTheLimitsAndUnixSocketsStayAsTheyAre) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0, so the kernel picks a free one; getsockname below writes it into address
  // for the client's connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Completes without an accept, because the kernel finishes the handshake into the listen queue.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // All four values differ from each other and from the defaults, so a swapped field or ignored
  // argument fails an expectation.
  const SilentPeerLimits limits{std::chrono::seconds(7), std::chrono::seconds(3), 2, std::chrono::milliseconds(9000)};
  ASSERT_TRUE(watch_for_silent_peer(client, limits).has_value());
  EXPECT_EQ(option(client, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPCNT), 2);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_USER_TIMEOUT), 9000);
  ::close(client);
  ::close(listener);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(watch_for_silent_peer(pair[0]).has_value());
  EXPECT_EQ(option(pair[0], SOL_SOCKET, SO_KEEPALIVE), 0);
  ::close(pair[0]);
  ::close(pair[1]);

  // The address family lookup already fails here, before any option is set.
  EXPECT_EQ(watch_for_silent_peer(-1).error(), EBADF);
}

}  // namespace
}  // namespace tessaro::db
