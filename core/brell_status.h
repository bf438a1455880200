// Brell (the per-account MySQL limiter) detection: its status for every document, and whether
// it is configured at all.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

/// What the tool's standard output, standard error and exit status say about the service.
BrellStatus brell_status_from_output(std::string_view out, std::string_view err, bool exited_zero);

/// brell_config_present over two given paths (tests).
bool brell_config_present_at(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace tessaro::core
