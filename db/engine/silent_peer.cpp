// TCP keepalive and user-timeout settings on a connected server socket.
#include "db/engine/silent_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tessaro::db {

// Reads the socket's address family first, then applies the limits one option at a time. The first
// call that fails ends the work with its errno, and options set before it stay set.
std::expected<void, int> watch_for_silent_peer(int fd, const SilentPeerLimits& limits) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return std::unexpected(errno);
  if (domain != AF_INET && domain != AF_INET6) return {};
  struct Setting {
    int level;
    int name;
    int value;
  };
  // The kernel takes the idle time and interval in seconds but the user timeout in milliseconds,
  // matching the fields' units: the defaults go in as 10, 5 and 30000.
  const Setting settings[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(limits.idle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(limits.interval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, limits.probes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limits.unanswered.count())},
  };
  for (const Setting& s : settings) {
    if (::setsockopt(fd, s.level, s.name, &s.value, sizeof s.value) != 0) return std::unexpected(errno);
  }
  return {};
}

}  // namespace tessaro::db
