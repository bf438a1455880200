// Coordinates as integers in tenths, so that equal points compare equal and print fast.
#include "report/svg/svg_path.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tessaro::report {

void append_tenths(std::string& out, std::int64_t tenths) {
  if (tenths < 0) {
    out += '-';
    tenths = tenths == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -tenths;
  }
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, tenths / 10);
  out.append(buf, r.ptr);
  if (tenths % 10 != 0) {
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
  }
}

std::int64_t to_tenths(double pixels) {
  const double t = std::round(pixels * 10);
  constexpr double kLimit = 1e15;  // far beyond any drawing; keeps the conversion defined
  if (!(t > -kLimit)) return static_cast<std::int64_t>(-kLimit);
  if (!(t < kLimit)) return static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(t);
}

void PathData::put(char command, std::int64_t x, std::int64_t y) {
  out_ += command;
  append_tenths(out_, x);
  out_ += ',';
  append_tenths(out_, y);
  has_last_ = true;
  last_x_ = x;
  last_y_ = y;
}

void PathData::flush() {
  if (has_pending_) put('L', pending_x_, pending_y_);
  has_pending_ = false;
}

void PathData::move(double x, double y) {
  flush();
  put('M', to_tenths(x), to_tenths(y));
}

void PathData::line(double x, double y) {
  const std::int64_t tx = to_tenths(x);
  const std::int64_t ty = to_tenths(y);
  // A point between two others on the same horizontal line, heading the same way, adds nothing.
  const bool onward =
      (pending_x_ - last_x_ > 0 && tx - pending_x_ > 0) || (pending_x_ - last_x_ < 0 && tx - pending_x_ < 0);
  if (has_pending_ && has_last_ && pending_y_ == last_y_ && ty == pending_y_ && onward) {
    pending_x_ = tx;
    return;
  }
  flush();
  has_pending_ = true;
  pending_x_ = tx;
  pending_y_ = ty;
}

void PathData::close() {
  flush();
  out_ += 'Z';
}

}  // namespace tessaro::report
