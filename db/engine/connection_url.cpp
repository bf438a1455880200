// Connection URL building and splitting, the trusted MySQL socket search, and credential masking.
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

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_encoded_char(char c) { return is_unreserved(static_cast<unsigned char>(c)) || c == '%'; }

// Where "user:password@" or "user@" ends in what follows the scheme.
std::size_t credentials_end(std::string_view rest) {
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::size_t end = colon + 1;
    while (end < rest.size() && is_encoded_char(rest[end])) ++end;
    if (end < rest.size() && rest[end] == '@') return end;
  }
  return rest.find('@');
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Host and port split at the last ':'; without one the port is the default.
HostPort split_host_port(std::string_view hp, std::string_view default_port) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {hp, default_port};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

void append_host(std::string& out, std::string_view host, const core::BackendKind& dialect) {
  if (dialect.localhost_is_socket && core::iequals_ascii(host, "localhost")) {
    out += "127.0.0.1";
  } else {
    out += host;
  }
}

void append_host_port_db(std::string& out, std::string_view hp, std::string_view database,
                         const core::BackendKind& dialect) {
  auto [host, port] = split_host_port(hp, dialect.default_port);
  append_host(out, host, dialect);
  out += ':';
  out += port;
  out += '/';
  out += database;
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

std::string build_connection_url(const core::StatsConfig& config) {
  const core::BackendKind& dialect = core::backend_kind(config.db_type);
  if (dialect.url_scheme.empty()) return {};
  std::string_view s = config.connect_string;
  std::string url;
  url.reserve(s.size() + config.db_name.size() + 32);
  url += dialect.url_scheme;
  url += "://";

  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = s.substr(0, at);
    std::string_view rest = s.substr(at + 1);
    std::string_view user = credentials;
    std::string_view password;
    if (auto colon = credentials.find(':'); colon != std::string_view::npos) {
      user = credentials.substr(0, colon);
      password = credentials.substr(colon + 1);
    }
    std::string_view hp = rest;
    std::string_view database = config.db_name;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      hp = rest.substr(0, slash);
      database = rest.substr(slash + 1);
    }
    url += user;
    url += ':';
    append_percent_encoded(url, password);
    url += '@';
    append_host_port_db(url, hp, database, dialect);
  } else if (auto slash = s.find('/'); slash != std::string_view::npos) {
    url += "root@";
    append_host_port_db(url, s.substr(0, slash), s.substr(slash + 1), dialect);
  } else {
    url += "root@127.0.0.1:";
    url += dialect.default_port;
    url += '/';
    url += config.db_name;
  }
  return url;
}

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
  parts.host = dialect.localhost_is_socket && core::iequals_ascii(host, "localhost") ? "127.0.0.1" : std::string(host);
  parts.database = database;
  return parts;
}

std::expected<UrlParts, std::string> parse_connection_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("invalid URL: missing scheme");
  UrlParts parts;
  parts.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);

  // The user never holds ":" and the password is percent-encoded, so the first ":" ends the user
  // and the "@" right after the encoded password ends the credentials. A database name may hold
  // "@" too; only a URL without a password falls back to its first "@".
  auto at = credentials_end(rest);
  if (at == std::string_view::npos) return std::unexpected("invalid URL: missing user");
  std::string_view credentials = rest.substr(0, at);
  std::string_view location = rest.substr(at + 1);
  if (auto colon = credentials.find(':'); colon != std::string_view::npos) {
    parts.user = credentials.substr(0, colon);
    auto password = percent_decode(credentials.substr(colon + 1));
    if (!password) return std::unexpected("invalid URL: invalid percent-encoded password");
    parts.password = std::move(*password);
  } else {
    parts.user = credentials;
  }

  std::string_view hp = location;
  if (auto slash = location.find('/'); slash != std::string_view::npos) {
    hp = location.substr(0, slash);
    parts.database = location.substr(slash + 1);
  }
  const auto dialect = std::find_if(core::kBackendKinds.begin(), core::kBackendKinds.end(), [&](const auto& d) {
    return !d.url_scheme.empty() && d.url_scheme == parts.scheme;
  });
  if (dialect == core::kBackendKinds.end()) return std::unexpected("invalid URL: unknown scheme");
  auto [host, port] = split_host_port(hp, dialect->default_port);
  if (host.empty()) return std::unexpected("invalid URL: empty host");
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number, 10);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
    return std::unexpected("invalid URL: invalid port number");
  }
  parts.host = host;
  parts.port = number;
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
      // next "@" and, as the builder encodes it, holds neither white space nor "/".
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
