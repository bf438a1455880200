// Servers that misbehave on loopback: one that trickles bytes while a connection is being made,
// and one that goes silent in the middle of a statement without closing the connection.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/test_support.h"
#include "db/engine/mysql/mysql_backend.h"
#include "db/engine/postgres/postgres_backend.h"

namespace tessaro::db {
namespace {

using core::DbType;
using core::StatsConfig;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A listening socket on 127.0.0.1 whose server runs on its own thread, one connection at a time.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int client, const std::atomic<bool>& stop)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 || stop_) {
          if (client >= 0) ::close(client);
          return;
        }
        serve(client, stop_);
        ::close(client);
      }
    });
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// MySQL packets: a 3-byte little-endian length and a sequence number before the payload.
std::string mysql_packet(const std::string& payload, char sequence) {
  const auto n = payload.size();
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), sequence} +
         payload;
}

bool read_mysql_packet(int fd) {
  unsigned char header[4];
  if (!read_exact(fd, header, 4)) return false;
  std::string payload(header[0] | (header[1] << 8) | (header[2] << 16), '\0');
  return read_exact(fd, payload.data(), payload.size());
}

// A protocol-10 greeting offering only plain authentication (no TLS), and the OK after the login.
bool mysql_login(int fd) {
  using namespace std::string_literals;
  const std::string greeting = "\x0a"s + "5.5.5-10.11.0-fake"s + '\0' + "\x01\x00\x00\x00"s + "abcdefgh"s + '\0' +
                               "\x09\xa2"s + "\x21"s + "\x02\x00"s + "\x08\x00"s + "\x15"s + std::string(10, '\0') +
                               "ijklmnopqrst"s + '\0' + "mysql_native_password"s + '\0';
  if (!send_all(fd, mysql_packet(greeting, 0)) || !read_mysql_packet(fd)) return false;
  return send_all(fd, mysql_packet("\x00\x00\x00\x02\x00\x00\x00"s, 2));
}

// PostgreSQL: refuses TLS and GSS encryption requests, then reads the startup message.
bool postgres_startup(int fd) {
  for (;;) {
    unsigned char head[8];
    if (!read_exact(fd, head, 8)) return false;
    const std::uint32_t length = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    const std::uint32_t code = (head[4] << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
    if (length == 8 && (code == 80877103 || code == 80877104)) {
      if (!send_all(fd, "N")) return false;
      continue;
    }
    if (length < 8 || length > 10000) return false;
    std::string rest(length - 8, '\0');
    return read_exact(fd, rest.data(), rest.size());
  }
}

bool postgres_login(int fd) {
  using namespace std::string_literals;
  return postgres_startup(fd) && send_all(fd, "R\x00\x00\x00\x08\x00\x00\x00\x00"s + "Z\x00\x00\x00\x05I"s);
}

StatsConfig config_for(DbType type, const std::string& port) {
  StatsConfig c;
  c.db_type = type;
  c.connect_string = "u:secretpw@127.0.0.1:" + port + "/qexstats2";
  return c;
}

struct BackendKind {
  DbType type;
  const char* name;
};
void PrintTo(const BackendKind& k, std::ostream* os) { *os << k.name; }

class HostileServer : public ::testing::TestWithParam<BackendKind> {
 protected:
  bool mysql() const { return GetParam().type == DbType::Mysql; }

  std::expected<std::unique_ptr<Backend>, std::string> open(const std::string& port, milliseconds budget,
                                                            const SilentPeerLimits& silent = kSilentPeerLimits) const {
    const StatsConfig c = config_for(GetParam().type, port);
    return mysql() ? mysql::open_mysql(c, std::nullopt, budget, silent) : postgres::open_postgres(c, budget, silent);
  }
};

// The client's own timeouts restart with every byte; the attempt must end within its budget.
TEST_P(HostileServer, TricklingWhileConnectingEndsWithinTheBudget) {
  const bool is_mysql = mysql();
  FakeServer trickler([is_mysql](int client, const std::atomic<bool>& stop) {
    // MySQL speaks first; PostgreSQL gets its startup message answered by an authentication
    // request of 1000 bytes that never ends.
    if (!is_mysql && !postgres_startup(client)) return;
    const std::string start = is_mysql ? "" : std::string("R\x00\x00\x03\xe8", 5);
    if (!start.empty() && !send_all(client, start)) return;
    while (!stop && send_all(client, std::string(1, is_mysql ? '\x01' : '\x00')))
      std::this_thread::sleep_for(milliseconds(200));
  });
  const milliseconds budget{2000};
  const auto start = Clock::now();
  auto backend = open(trickler.port(), budget);
  const auto spent = Clock::now() - start;
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().find("secretpw"), std::string::npos);
  // libpq counts its deadline in whole seconds of the wall clock, so it may end up to a second early.
  if (is_mysql) { EXPECT_GE(spent, budget - milliseconds(100)) << backend.error(); }
  EXPECT_LT(spent, budget + milliseconds(1500)) << backend.error();
}

// Sets the loopback interface of the current network namespace up or down.
bool set_loopback(bool up) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// A server that takes the statement and then vanishes: in a network namespace of its own, the
// loopback interface goes down once the statement has arrived, so that nothing the client sends
// is answered, not even by a reset. The statement must fail once the probes go unanswered.
TEST_P(HostileServer, ServerGoingSilentMidStatementEndsTheStatement) {
  if (!core::test_support::is_root()) GTEST_SKIP() << "needs root for a network namespace";
  const bool is_mysql = mysql();
  const std::string out = core::test_support::in_child([&]() -> std::string {
    ::alarm(25);  // a statement that waits for ever ends the child, and the case fails
    if (::unshare(CLONE_NEWNET) != 0 || !set_loopback(true)) return "no network namespace";
    FakeServer vanishing([is_mysql](int client, const std::atomic<bool>& stop) {
      if (!(is_mysql ? mysql_login(client) : postgres_login(client))) return;
      char byte;
      if (::read(client, &byte, 1) == 1) set_loopback(false);
      while (!stop) std::this_thread::sleep_for(milliseconds(50));
    });
    const SilentPeerLimits quick{std::chrono::seconds(1), std::chrono::seconds(1), 2, milliseconds(2000)};
    auto backend = open(vanishing.port(), milliseconds(5000), quick);
    if (!backend) return "open failed: " + backend.error();
    const auto start = Clock::now();
    std::vector<SqlParam> none;
    auto rows = (*backend)->query("SELECT 1", none);
    const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (rows) return "the statement succeeded";
    return (spent < milliseconds(10000) ? "failed in time: " : "failed late: ") + rows.error();
  });
  EXPECT_TRUE(out.starts_with("failed in time: ")) << out;
}

std::string kind_name(const ::testing::TestParamInfo<BackendKind>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Backends, HostileServer,
                         ::testing::Values(BackendKind{DbType::Mysql, "Mysql"},
                                           BackendKind{DbType::Postgres, "Postgres"}),
                         kind_name);

}  // namespace
}  // namespace tessaro::db
