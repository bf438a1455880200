// Path data for SVG, written in tenths of a pixel, with the points inside a horizontal run left
// out (a flat stretch of a line costs two points whatever its length).
#pragma once

#include <cstdint>
#include <string>

namespace tessaro::report {

/// Appends a coordinate in tenths of a pixel as a decimal ("12.3", "-0.5", "40").
void append_tenths(std::string& out, std::int64_t tenths);
/// A pixel position in tenths, rounded to the nearest.
std::int64_t to_tenths(double pixels);

class PathData {
 public:
  explicit PathData(std::string& out) : out_(out) {}
  ~PathData() { flush(); }
  PathData(const PathData&) = delete;
  PathData& operator=(const PathData&) = delete;

  void move(double x, double y);
  void line(double x, double y);
  void close();
  /// Writes the point held back, if any.
  void flush();

 private:
  void put(char command, std::int64_t x, std::int64_t y);

  std::string& out_;
  bool has_last_ = false;  // the last point written
  std::int64_t last_x_ = 0, last_y_ = 0;
  bool has_pending_ = false;  // a line point held back while a horizontal run may go on
  std::int64_t pending_x_ = 0, pending_y_ = 0;
};

}  // namespace tessaro::report
