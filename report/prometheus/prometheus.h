// The Prometheus text exposition format, as node_exporter's textfile collector and promtool read
// it: each metric family once, its HELP and TYPE lines first and all its samples together below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::report {

/// Appends `value` as the format writes a label value between its double quotes: backslash,
/// double quote and line feed escaped, each invalid UTF-8 sequence replaced by U+FFFD. Every
/// other byte stands as it is; the format allows any UTF-8 text there.
void append_label_value(std::string& out, std::string_view value);

/// The labels of one series, written once and used for every family the series appears in.
class LabelSet {
 public:
  void clear() { text_.clear(); }
  /// `name` must be a valid label name (the program's own names are).
  void add(std::string_view name, std::string_view value);
  /// "{a=\"x\",b=\"y\"}", or nothing without labels.
  std::string_view text() const { return text_; }

 private:
  std::string text_;  // always closed by its "}"
};

/// A gauge family: samples gathered as they come, written together.
class GaugeFamily {
 public:
  /// `name` must be a valid metric name; `help` is escaped as a HELP line needs.
  GaugeFamily(std::string name, std::string_view help);
  void add(std::string_view labels, double value);
  void add(std::string_view labels, std::int64_t value);
  bool empty() const { return samples_.empty(); }
  const std::string& name() const { return name_; }
  /// HELP, TYPE and the samples; nothing when the family has no sample.
  void append_to(std::string& out) const;

 private:
  void begin_sample(std::string_view labels);

  std::string name_;
  std::string help_;
  std::string samples_;
};

/// A value as the format writes it: the shortest text that reads back as the same double
/// ("0.25", "4096", "1e+16"), "NaN", "+Inf" or "-Inf".
void append_sample_value(std::string& out, double value);

}  // namespace tessaro::report
