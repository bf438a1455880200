// A compact JSON writer that appends straight into one output buffer: the report is written
// once, without an intermediate tree, so large histories stay fast and small in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::report {

/// Shortest round-trip digits; always a decimal point or an exponent ("0.0", "12.346",
/// "4096.0", "1e16", "1e-7"); positional for 1e-5 <= |x| < 1e16. Non-finite values write 0.
void append_json_double(std::string& out, double value);

/// A JSON string with standard escaping (quote, backslash, control characters); each invalid
/// UTF-8 sequence is written as U+FFFD, so the output is valid UTF-8 whatever the input.
void append_json_string(std::string& out, std::string_view text);

/// An object key escaped once, for keys written many times over (the report's column names).
class JsonKey {
 public:
  explicit JsonKey(std::string_view name);
  /// The key as written: the quoted, escaped name and the colon.
  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void key(const JsonKey& name) {
    separate();
    out_ += name.text();
    need_comma_ = false;
  }
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(std::int64_t number);
  void value_bool(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
  }
  /// A float; a value that is not finite is written as the integer 0.
  void value_float(double number);

 private:
  void open(char c) {
    separate();
    out_ += c;
    need_comma_ = false;
  }
  void close(char c) {
    out_ += c;
    need_comma_ = true;
  }
  void separate() {
    if (need_comma_) out_ += ',';
  }

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace tessaro::report
