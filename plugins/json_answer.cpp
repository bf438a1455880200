// Strict reading of a helper's JSON answer: one value of an expected shape, with positioned errors.
//
// The library parses and reports each value through its SAX interface; the checker here tests
// every value against the expected shape as soon as it is read, so a shape error is reported
// where it was noticed, and passes it on to a receiver that builds the caller's own types (no
// document tree, so a large answer costs little beyond its text and its result). The position
// is the number of input bytes the parser had consumed, counted by the input iterator.
#include "plugins/json_answer.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tessaro::plugins {
namespace {

using nlohmann::json;

constexpr JsonShape kAnyShape{};

// A char iterator that records how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

struct ShapeError {
  std::string description;
  bool after_number = false;  // the parser has read one byte past a number to find its end
};

std::string expected_name(const JsonShape& s) {
  std::string name;
  switch (s.type) {
    case JsonType::Any: name = "any value"; break;
    case JsonType::String: name = "a string"; break;
    case JsonType::Integer: name = "a signed 64-bit integer"; break;
    case JsonType::Boolean: name = "a boolean"; break;
    case JsonType::Number: name = "a number"; break;
    case JsonType::Array: name = "an array"; break;
    case JsonType::Object:
    case JsonType::Map: name = "an object"; break;
  }
  return s.nullable ? name + " or null" : name;
}

std::string found_name(const JsonScalar& v) {
  struct Name {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean {}", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer {}", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer {}", u); }
    std::string operator()(double d) const { return fmt::format("floating point {}", json(d).dump()); }
    std::string operator()(const std::string& s) const { return fmt::format("string {}", json(s).dump()); }
  };
  return std::visit(Name{}, v);
}

[[noreturn]] void type_error(std::string found, const JsonShape& s, bool after_number = false) {
  throw ShapeError{fmt::format("invalid type: {}, expected {}", found, expected_name(s)), after_number};
}

bool is_number(const JsonScalar& v) { return json_number(v).has_value(); }

void check_scalar(const JsonScalar& v, const JsonShape& s) {
  if (s.type == JsonType::Any || (s.nullable && std::holds_alternative<std::nullptr_t>(v))) return;
  bool ok = false;
  switch (s.type) {
    case JsonType::String: ok = std::holds_alternative<std::string>(v); break;
    case JsonType::Boolean: ok = std::holds_alternative<bool>(v); break;
    case JsonType::Number: ok = is_number(v); break;
    case JsonType::Integer:
      ok = std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v);
      // The library reads 2^63 and above as unsigned; those do not fit.
      if (const auto* u = std::get_if<std::uint64_t>(&v);
          u && *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ShapeError{fmt::format("integer {} out of range for a signed 64-bit integer", *u), true};
      }
      break;
    default: break;
  }
  if (!ok) type_error(found_name(v), s, is_number(v));
}

// Checks values against the shape while the parser reports them (the library's SAX interface)
// and passes each accepted one on.
class ShapeChecker {
 public:
  ShapeChecker(const JsonShape& root, JsonReceiver& receiver) : root_(root), receiver_(receiver) {}

  struct SyntaxError {
    std::size_t position = 0;
    std::string what;
  };
  const SyntaxError& syntax_error() const { return syntax_error_; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(std::int64_t{v}); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(std::uint64_t{v}); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(double{v}); }
  bool string(json::string_t& v) { return scalar(std::move(v)); }
  bool binary(json::binary_t&) { return true; }  // not part of JSON text
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(json::string_t& key);
  bool end_object();
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const json::exception& e) {
    syntax_error_ = {position, e.what()};
    return false;
  }

 private:
  static constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

  struct Frame {
    const JsonShape* shape;
    std::string key;
    std::size_t field = kNoField;  // index of key among the shape's fields
    std::uint64_t fields_seen = 0;
    std::set<std::string, std::less<>> keys_seen{};  // only where keys must be unique
  };

  const JsonShape& next_shape() const {
    if (frames_.empty()) return root_;
    const Frame& top = frames_.back();
    const JsonShape& s = *top.shape;
    if ((s.type == JsonType::Array || s.type == JsonType::Map) && s.element) return *s.element;
    if (s.type == JsonType::Object && top.field != kNoField && s.fields[top.field].shape) {
      return *s.fields[top.field].shape;
    }
    return kAnyShape;
  }

  // The enclosing container and the key under which the next value goes.
  JsonEvent event(JsonEvent::Kind kind, const JsonShape& shape, JsonScalar* value = nullptr) const {
    if (frames_.empty()) return {kind, &shape, nullptr, {}, value};
    return {kind, &shape, frames_.back().shape, frames_.back().key, value};
  }

  bool scalar(JsonScalar v) {
    const JsonShape& s = next_shape();
    check_scalar(v, s);
    JsonEvent e = event(JsonEvent::Kind::Scalar, s, &v);
    receiver_.on(e);
    return true;
  }

  bool open(bool object) {
    const JsonShape& s = next_shape();
    const bool ok = s.type == JsonType::Any ||
                    (object ? s.type == JsonType::Object || s.type == JsonType::Map : s.type == JsonType::Array);
    if (!ok) type_error(object ? "object" : "array", s);
    JsonEvent e = event(object ? JsonEvent::Kind::BeginObject : JsonEvent::Kind::BeginArray, s);
    receiver_.on(e);
    frames_.push_back(Frame{&s, {}});
    return true;
  }

  bool close() {
    const JsonShape& s = *frames_.back().shape;
    frames_.pop_back();
    JsonEvent e = event(JsonEvent::Kind::End, s);
    receiver_.on(e);
    return true;
  }

  const JsonShape& root_;
  JsonReceiver& receiver_;
  std::vector<Frame> frames_;
  SyntaxError syntax_error_;
};

bool ShapeChecker::key(json::string_t& key) {
  Frame& top = frames_.back();
  if (top.shape->unique_keys && !top.keys_seen.insert(key).second) {
    throw ShapeError{fmt::format("duplicate key {}", json(key).dump())};
  }
  top.key.assign(key);  // a copy keeps the parser's buffer for the next token
  top.field = kNoField;
  const auto& fields = top.shape->fields;
  for (std::size_t i = 0; i < fields.size() && i < 64; ++i) {
    if (fields[i].key == top.key) {
      top.field = i;
      top.fields_seen |= std::uint64_t{1} << i;
      break;
    }
  }
  return true;
}

bool ShapeChecker::end_object() {
  const Frame& top = frames_.back();
  const auto& fields = top.shape->fields;
  for (std::size_t i = 0; i < fields.size() && i < 64; ++i) {
    if (fields[i].required && (top.fields_seen & (std::uint64_t{1} << i)) == 0) {
      throw ShapeError{fmt::format("missing key {}", json(std::string(fields[i].key)).dump())};
    }
  }
  return close();
}

// "{description} at line {L} column {C}" where the position is a count of bytes read.
std::string positioned(std::string_view description, std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", description, line, consumed - line_start);
}

// The library's message without its "[json.exception...]" tag and its own position prefix.
std::string_view library_description(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error at line ")) {
    const auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  } else if (what.starts_with("parse error: ")) {
    what.remove_prefix(13);
  }
  return what;
}

}  // namespace

std::optional<double> json_number(const JsonScalar& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

std::int64_t json_integer(const JsonScalar& value) {
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<std::int64_t>(*u);
  return std::get<std::int64_t>(value);
}

std::expected<void, std::string> read_json_answer(std::string_view text, const JsonShape& shape,
                                                  JsonReceiver& receiver) {
  std::size_t consumed = 0;
  try {
    ShapeChecker checker(shape, receiver);
    if (json::sax_parse(CountingIterator(text.data(), &consumed),
                        CountingIterator(text.data() + text.size(), &consumed), &checker)) {
      return {};
    }
    const auto& syntax = checker.syntax_error();
    return std::unexpected(positioned(library_description(syntax.what), text, syntax.position));
  } catch (const ShapeError& e) {
    // A byte read past a number's end is not part of it (at end of input nothing was read).
    if (e.after_number && consumed > 0 && consumed <= text.size() &&
        std::string_view("0123456789+-.eE").find(text[consumed - 1]) == std::string_view::npos) {
      --consumed;
    }
    return std::unexpected(positioned(e.description, text, consumed));
  } catch (const std::bad_alloc&) {
    throw;  // the process's failure, not the answer's
  } catch (const std::exception& e) {
    return std::unexpected(positioned(library_description(e.what()), text, consumed));
  }
}

}  // namespace tessaro::plugins
