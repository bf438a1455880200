// The connection's fields from the configuration, the trusted MySQL socket search, and credential
// masking.
#include "db/engine/connection_url.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "core/system_paths.h"
#include "core/text.h"

namespace tessaro::db {
namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Host and port split at the last ':' (after the "]" of an IPv6 address in brackets); without one
// the port is the default.
HostPort split_host_port(std::string_view hp, std::string_view default_port) {
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    if (close != std::string_view::npos && close + 1 == hp.size()) return {hp, default_port};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {hp, default_port};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

std::vector<uid_t> trusted_socket_owners() {
  std::vector<uid_t> owners{0};
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  for (const char* name : {"mysql", "mariadb"}) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (rc == 0 && found != nullptr) owners.push_back(found->pw_uid);
  }
  return owners;
}

bool is_trusted(const std::vector<uid_t>& owners, uid_t uid) {
  for (uid_t owner : owners) {
    if (owner == uid) return true;
  }
  return false;
}

}  // namespace

std::expected<UrlParts, std::string> connection_parts(const core::StatsConfig& config) {
  const core::BackendKind& dialect = core::backend_kind(config.db_type);
  if (dialect.url_scheme.empty()) return std::unexpected("no server database configured");
  UrlParts parts;
  parts.scheme = dialect.url_scheme;
  parts.user = "root";
  std::string_view s = config.connect_string;
  std::string_view hp = "127.0.0.1";
  std::string_view database = config.db_name;
  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = s.substr(0, at);
    const std::string_view rest = s.substr(at + 1);
    const auto colon = credentials.find(':');
    parts.user = credentials.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = credentials.substr(colon + 1);
    hp = rest.substr(0, rest.find('/'));
    if (auto slash = rest.find('/'); slash != std::string_view::npos) database = rest.substr(slash + 1);
  } else if (auto slash = s.find('/'); slash != std::string_view::npos) {
    hp = s.substr(0, slash);
    database = s.substr(slash + 1);
  }
  auto [host, port] = split_host_port(hp, dialect.default_port);
  if (host.empty()) return std::unexpected("invalid connect_string: empty host");
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parts.port, 10);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size())
    return std::unexpected("invalid connect_string: invalid port number");
  // An IPv6 address is written in brackets, as before a port; the client libraries take it bare.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  parts.host = dialect.localhost_is_socket && core::iequals_ascii(host, "localhost") ? "127.0.0.1" : std::string(host);
  parts.database = database;
  return parts;
}

std::optional<std::string> local_mysql_socket(const core::StatsConfig& config) {
  std::string_view candidates[] = {core::paths::kMysqlSocketCandidates[0], core::paths::kMysqlSocketCandidates[1]};
  return local_mysql_socket(config, candidates);
}

std::optional<std::string> local_mysql_socket(const core::StatsConfig& config,
                                              std::span<const std::string_view> candidates) {
  if (!core::backend_kind(config.db_type).localhost_is_socket) return std::nullopt;
  std::string_view s = config.connect_string;
  std::string_view rest;
  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    rest = s.substr(at + 1);
  } else if (s.find('/') != std::string_view::npos) {
    rest = s;
  } else {
    return std::nullopt;
  }
  std::string_view hp = rest.substr(0, rest.find('/'));
  std::string_view host = hp;
  if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    if (colon == 0) return std::nullopt;
    host = hp.substr(0, colon);
  }
  if (!core::iequals_ascii(host, "localhost")) return std::nullopt;
  return trusted_mysql_socket(candidates);
}

std::optional<std::string> trusted_mysql_socket() {
  std::string_view candidates[] = {core::paths::kMysqlSocketCandidates[0], core::paths::kMysqlSocketCandidates[1]};
  return trusted_mysql_socket(candidates);
}

std::optional<std::string> trusted_mysql_socket(std::span<const std::string_view> candidates) {
  const std::vector<uid_t> owners = trusted_socket_owners();
  for (std::string_view candidate : candidates) {
    std::string path(candidate);
    struct stat socket_info {};
    if (lstat(path.c_str(), &socket_info) != 0) continue;
    if (!S_ISSOCK(socket_info.st_mode) || !is_trusted(owners, socket_info.st_uid)) continue;
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (parent.empty()) parent = ".";
    struct stat dir_info {};
    if (stat(parent.c_str(), &dir_info) != 0) continue;
    if (!is_trusted(owners, dir_info.st_uid) || (dir_info.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
    return path;
  }
  return std::nullopt;
}

std::string mask_credentials(std::string_view text) {
  std::string out(text);
  for (std::string_view prefix : {"mysql://", "postgres://", "postgresql://"}) {
    std::size_t pos = 0;
    while (true) {
      auto start = out.find(prefix, pos);
      if (start == std::string::npos) break;
      pos = start + prefix.size();
      // A user never holds ":", but may hold "@"; the password runs from the first ":" to the
      // next "@" and, as URLs encode it, holds neither white space nor "/".
      auto colon = out.find(':', pos);
      if (colon == std::string::npos || out.compare(colon, 3, "://") == 0) continue;
      auto at = out.find_first_of("@/ \t\r\n", colon + 1);
      if (at == std::string::npos || out[at] != '@') continue;
      out.replace(colon + 1, at - colon - 1, "***");
      pos = colon + 1 + 3;
    }
  }
  return out;
}

}  // namespace tessaro::db
