// Brell (the per-account MySQL limiter) detection: its status for every document, and whether
// it is configured at all.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tessaro::core {

struct BrellStatus {
  std::string status;  // "enabled", "disabled" or "error"
  std::optional<std::string> message;
  std::optional<std::map<std::string, std::string>> context;  // std::map keeps byte order
};

BrellStatus detect_brell_status();
bool brell_config_present();

}  // namespace tessaro::core
