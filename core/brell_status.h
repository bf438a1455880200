// Brell (the per-account MySQL limiter) detection: its status for every document, and whether
// it is configured at all.
#pragma once

#include <filesystem>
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

/// detect_brell_status with the tool path and the privilege question given (tests).
BrellStatus detect_brell_status_with(const std::filesystem::path& tool, bool (*privileged)());

/// brell_config_present over two given paths (tests).
bool brell_config_present_at(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace tessaro::core
