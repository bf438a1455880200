// Test helper: how to reach the throwaway servers, as start.sh wrote it to the file that
// TESSARO_SERVERS_ENV names (KEY=value lines, values shell-quoted with %q).
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace tessaro::db::testing {

/// The value of `key`, or empty when the file or the key is missing.
inline std::string server(const std::string& key) {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> out;
    const char* path = std::getenv("TESSARO_SERVERS_ENV");
    if (path == nullptr) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value;
      for (std::size_t i = eq + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      out[line.substr(0, eq)] = value;
    }
    return out;
  }();
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

}  // namespace tessaro::db::testing
