// The Prometheus text exposition format, as node_exporter's textfile collector and promtool read
// it: each metric family once, its HELP and TYPE lines first and all its samples together below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::report {

/// Appends `value` as a label value between its double quotes: each control character and each
/// character that reorders a terminal line as the table shows it ("\x1b", "\u202e"), invalid UTF-8
/// as U+FFFD, then backslash, double quote and line feed escaped as the format requires; so that
/// `cat` of the file never drives a terminal and the value is always one label.
void append_label_value(std::string& out, std::string_view value);

/// A value as the format writes it: the shortest text that reads back as the same double
/// ("0.25", "4096", "1e+16"), "NaN", "+Inf" or "-Inf".
void append_sample_value(std::string& out, double value);
void append_sample_value(std::string& out, std::int64_t value);

enum class MetricType { Gauge, Counter };

/// Writes the lines of an exposition into `out`: a family's HELP and TYPE, then its samples, one
/// name, label after label, and the value that ends the line.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  /// `name` must be a valid metric name; `help` is escaped as a HELP line needs.
  void family(std::string_view name, std::string_view help, MetricType type = MetricType::Gauge);
  void sample(std::string_view name) {
    out_ += name;
    labels_open_ = false;
  }
  /// `name` must be a valid label name (the program's own names are).
  void label(std::string_view name, std::string_view value) {
    open_label(name);
    append_label_value(out_, value);
    out_ += '"';
  }
  void label(std::string_view name, std::int64_t value);
  template <class T>
  void value(T v) {
    if (labels_open_) out_ += '}';
    out_ += ' ';
    append_sample_value(out_, v);
    out_ += '\n';
  }

 private:
  void open_label(std::string_view name) {
    out_ += labels_open_ ? ',' : '{';
    labels_open_ = true;
    out_ += name;
    out_ += "=\"";
  }

  std::string& out_;
  bool labels_open_ = false;
};

}  // namespace tessaro::report
