// Brell (the per-account MySQL limiter) detection: its status for every document, and whether
// it is configured at all.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::plugins {

struct BrellStatus {
  std::string status;  // "enabled", "disabled" or "error"
  std::optional<std::string> message;
  std::optional<std::map<std::string, std::string>> context;  // std::map keeps byte order
};

/// How long "brelladm list" may take: as long as the brell helper may, so a stuck service costs
/// a run no more than its other brell question does.
inline constexpr std::chrono::seconds kBrellToolTimeLimit{15};

/// Brell's status for a document. Only root on the host (`privileged`) may ask the service;
/// everyone else is told it is enabled when its tool is installed.
BrellStatus detect_brell_status(bool privileged);
bool brell_config_present();

/// detect_brell_status with the tool path and the time limit given (tests).
BrellStatus detect_brell_status_with(const std::filesystem::path& tool, bool privileged,
                                     std::chrono::seconds time_limit = kBrellToolTimeLimit);

/// What "brelladm list" prints on standard output when the service is stopped.
inline constexpr std::string_view kBrellStoppedMarker = "can't connect to socket";

/// Finds a marker in a stream read in pieces, keeping only the bytes that could begin a marker
/// split across two pieces (the tool's output itself is never kept).
class MarkerSearch {
 public:
  explicit MarkerSearch(std::string_view marker) : marker_(marker) {}
  bool found() const { return found_; }
  void feed(std::string_view piece);

 private:
  std::string_view marker_;
  std::string tail_;
  bool found_ = false;
};

/// What the tool said about the service: whether the stopped marker appeared on its standard
/// output, its standard error, and whether it exited with status 0.
BrellStatus brell_status_from_output(bool stopped_marker_seen, std::string_view err, bool exited_zero);

/// brell_config_present over two given paths (tests).
bool brell_config_present_at(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace tessaro::plugins
