// Strict reading of a helper's JSON answer: one value of an expected shape, with positioned errors.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaro::plugins {

enum class JsonType { Any, String, Integer, Boolean, Number, Array, Object, Map };

struct JsonShape;

/// A known key of an object; unknown keys are accepted with any value.
struct JsonField {
  std::string_view key;
  const JsonShape* shape = nullptr;
  bool required = true;
};

/// What a JSON value must look like. Integer means a whole number that fits a signed 64-bit
/// value; Map is an object whose every value has the shape `element`.
struct JsonShape {
  JsonType type = JsonType::Any;
  bool nullable = false;
  const JsonShape* element = nullptr;   // Array items, Map values
  std::span<const JsonField> fields{};  // Object keys
  bool unique_keys = false;             // a key given twice is an error (else the later one wins)
};

/// Parses text as exactly one JSON value (white space around it allowed) of the given shape.
/// The error text is "{description} at line {L} column {C}".
std::expected<nlohmann::json, std::string> read_json_answer(std::string_view text, const JsonShape& shape);

}  // namespace tessaro::plugins
