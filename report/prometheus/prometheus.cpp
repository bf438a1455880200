// The text exposition format's escaping and layout; values in their shortest round-trip form.
#include "report/prometheus/prometheus.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace tessaro::report {
namespace {

void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
  if (core::is_utf8(value)) return append_escaped(out, value, true);
  append_escaped(out, core::utf8_lossy(value), true);
}

void LabelSet::add(std::string_view name, std::string_view value) {
  if (text_.empty()) {
    text_ += '{';
  } else {
    text_.back() = ',';
  }
  text_ += name;
  text_ += "=\"";
  append_label_value(text_, value);
  text_ += "\"}";
}

GaugeFamily::GaugeFamily(std::string name, std::string_view help) : name_(std::move(name)) {
  help_ = "# HELP " + name_ + " ";
  append_escaped(help_, core::utf8_lossy(help), false);
  help_ += "\n# TYPE " + name_ + " gauge\n";
}

void GaugeFamily::begin_sample(std::string_view labels) {
  samples_ += name_;
  samples_ += labels;
  samples_ += ' ';
}

void GaugeFamily::add(std::string_view labels, double value) {
  begin_sample(labels);
  append_sample_value(samples_, value);
  samples_ += '\n';
}

void GaugeFamily::add(std::string_view labels, std::int64_t value) {
  begin_sample(labels);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  samples_.append(buf, r.ptr);
  samples_ += '\n';
}

void GaugeFamily::append_to(std::string& out) const {
  if (samples_.empty()) return;
  out += help_;
  out += samples_;
}

void append_sample_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
  } else {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
  }
}

}  // namespace tessaro::report
