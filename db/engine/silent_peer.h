// How an open server connection notices a server that went silent without closing it (its host
// gone, the network cut): TCP keepalive probes, which the server's kernel answers for as long as
// the server lives, even while a statement runs for minutes, and a limit on how long data the
// server never acknowledges may stay in flight.
#pragma once

#include <chrono>
#include <expected>

namespace tessaro::db {

struct SilentPeerLimits {
  std::chrono::seconds idle{10};     // quiet time before the first probe
  std::chrono::seconds interval{5};  // time between probes
  int probes = 4;                    // unanswered probes that end the connection
  /// How long a connection may go without any acknowledgement (of data or of a probe) before it
  /// ends (TCP_USER_TIMEOUT): 30 s, the same as a connection attempt may take.
  std::chrono::milliseconds unanswered{30'000};
};

inline constexpr SilentPeerLimits kSilentPeerLimits{};

/// Sets the limits on a connected TCP socket; any other socket (a Unix socket, whose server cannot
/// vanish without the kernel closing the connection) is left as it is. The error is an errno.
std::expected<void, int> watch_for_silent_peer(int fd, const SilentPeerLimits& limits = kSilentPeerLimits);

}  // namespace tessaro::db
