// Test helper: zones of the system's database by name, each loaded once per test program.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "core/time_zone.h"

namespace tessaro::core::testing {

inline const TimeZone* system_zone(const std::string& name) {
  static std::map<std::string, TimeZone> loaded;
  if (auto it = loaded.find(name); it != loaded.end()) return &it->second;
  auto z = load_time_zone("/usr/share/zoneinfo/" + name, name);
  if (!z) throw std::runtime_error(z.error());
  return &loaded.emplace(name, std::move(*z)).first->second;
}

}  // namespace tessaro::core::testing
