// Strict reading of a helper's JSON answer: one value of an expected shape, with positioned errors.
//
// The library parses; a parser callback checks every value against the expected shape as soon
// as it is read, so a shape error is reported where it was noticed. The position is the number
// of input bytes the parser had consumed, counted by the input iterator.
#include "plugins/json_answer.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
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

std::string found_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean {}", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer {}", v.dump());
    case json::value_t::number_float: return fmt::format("floating point {}", v.dump());
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "unknown value";
  }
}

[[noreturn]] void type_error(const json& found, const JsonShape& s) {
  throw ShapeError{fmt::format("invalid type: {}, expected {}", found_name(found), expected_name(s)),
                   found.is_number()};
}

void check_scalar(const json& v, const JsonShape& s) {
  if (s.type == JsonType::Any || (s.nullable && v.is_null())) return;
  bool ok = false;
  switch (s.type) {
    case JsonType::String: ok = v.is_string(); break;
    case JsonType::Boolean: ok = v.is_boolean(); break;
    case JsonType::Number: ok = v.is_number(); break;
    case JsonType::Integer:
      ok = v.is_number_integer();
      // The library reads 2^63 and above as unsigned; those do not fit.
      if (ok && v.is_number_unsigned() &&
          v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ShapeError{fmt::format("integer {} out of range for a signed 64-bit integer", v.dump()), true};
      }
      break;
    default: break;
  }
  if (!ok) type_error(v, s);
}

// Checks values against the shape while the parser reports them.
class ShapeChecker {
 public:
  explicit ShapeChecker(const JsonShape& root) : root_(root) {}

  bool on_event(json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open(next_shape(), true); break;
      case json::parse_event_t::array_start: open(next_shape(), false); break;
      case json::parse_event_t::key: on_key(parsed.get<std::string>()); break;
      case json::parse_event_t::value: check_scalar(parsed, next_shape()); break;
      case json::parse_event_t::object_end: close_object(); break;
      case json::parse_event_t::array_end: frames_.pop_back(); break;
    }
    return true;
  }

 private:
  struct Frame {
    const JsonShape* shape;
    std::string key;
    std::set<std::string, std::less<>> seen;
  };

  const JsonShape& next_shape() const {
    if (frames_.empty()) return root_;
    const Frame& top = frames_.back();
    const JsonShape& s = *top.shape;
    if ((s.type == JsonType::Array || s.type == JsonType::Map) && s.element) return *s.element;
    if (s.type == JsonType::Object) {
      for (const auto& f : s.fields) {
        if (f.key == top.key) return f.shape ? *f.shape : kAnyShape;
      }
    }
    return kAnyShape;
  }

  void open(const JsonShape& s, bool object) {
    const bool ok = s.type == JsonType::Any ||
                    (object ? s.type == JsonType::Object || s.type == JsonType::Map : s.type == JsonType::Array);
    if (!ok) type_error(object ? json::object() : json::array(), s);
    frames_.push_back(Frame{&s, {}, {}});
  }

  void on_key(std::string key) {
    Frame& top = frames_.back();
    const bool fresh = top.seen.insert(key).second;
    if (!fresh && top.shape->unique_keys) throw ShapeError{fmt::format("duplicate key {}", json(key).dump())};
    top.key = std::move(key);
  }

  void close_object() {
    const Frame& top = frames_.back();
    for (const auto& f : top.shape->fields) {
      if (f.required && !top.seen.contains(f.key)) {
        throw ShapeError{fmt::format("missing key {}", json(std::string(f.key)).dump())};
      }
    }
    frames_.pop_back();
  }

  const JsonShape& root_;
  std::vector<Frame> frames_;
};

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

std::expected<nlohmann::json, std::string> read_json_answer(std::string_view text, const JsonShape& shape) {
  std::size_t consumed = 0;
  try {
    ShapeChecker checker(shape);
    json::parser_callback_t callback = [&checker](int, json::parse_event_t event, json& parsed) {
      return checker.on_event(event, parsed);
    };
    return json::parse(CountingIterator(text.data(), &consumed), CountingIterator(text.data() + text.size(), &consumed),
                       callback);
  } catch (const ShapeError& e) {
    // A byte read past a number's end is not part of it (at end of input nothing was read).
    if (e.after_number && consumed > 0 && consumed <= text.size() &&
        std::string_view("0123456789+-.eE").find(text[consumed - 1]) == std::string_view::npos) {
      --consumed;
    }
    return std::unexpected(positioned(e.description, text, consumed));
  } catch (const json::parse_error& e) {
    return std::unexpected(positioned(library_description(e.what()), text, e.byte));
  } catch (const std::exception& e) {
    return std::unexpected(positioned(library_description(e.what()), text, consumed));
  }
}

}  // namespace tessaro::plugins
