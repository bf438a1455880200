// Brell (the per-account MySQL limiter) detection: its status for every document, and whether
// it is configured at all.
#pragma once

#include <chrono>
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

/// How long "brelladm list" may take: as long as the brell helper may, so a stuck service costs
/// a run no more than its other brell question does.
inline constexpr std::chrono::seconds kBrellToolTimeLimit{15};

BrellStatus detect_brell_status();
bool brell_config_present();

/// detect_brell_status with the tool path, the privilege question and the time limit given (tests).
BrellStatus detect_brell_status_with(const std::filesystem::path& tool, bool (*privileged)(),
                                     std::chrono::seconds time_limit = kBrellToolTimeLimit);

/// brell_config_present over two given paths (tests).
bool brell_config_present_at(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace tessaro::core
