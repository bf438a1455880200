// Test helper: hands one accepted loopback connection over to a real server's port, byte for byte
// in both directions, until either side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tessaro::db::testing {

/// Accepts one connection on `listening` (already listening) and forwards it to 127.0.0.1:port.
inline void forward_one(int listening, int port) {
  const int client = accept(listening, nullptr, nullptr);
  const int upstream = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (client >= 0 && upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[8192];
    for (bool open = true; open && poll(fds, 2, 10000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        open = n > 0 && write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
      }
    }
  }
  if (client >= 0) close(client);
  if (upstream >= 0) close(upstream);
}

}  // namespace tessaro::db::testing
