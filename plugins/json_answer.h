// Strict reading of a helper's JSON answer: one value of an expected shape, with positioned errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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
/// value; Map is an object whose every value has the shape `element`. An object names at most
/// 64 fields.
struct JsonShape {
  JsonType type = JsonType::Any;
  bool nullable = false;
  const JsonShape* element = nullptr;   // Array items, Map values
  std::span<const JsonField> fields{};  // Object keys
  bool unique_keys = false;             // a key given twice is an error (else the later one wins)
};

/// One scalar of an answer as the parser read it (non-negative integers come as unsigned).
using JsonScalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

/// A number scalar as a double; nothing for the other kinds.
std::optional<double> json_number(const JsonScalar& value);

/// A scalar that passed an Integer shape check, as the signed 64-bit value it is.
std::int64_t json_integer(const JsonScalar& value);

/// One step of reading an answer, reported once the value has passed its shape check.
struct JsonEvent {
  enum class Kind { Scalar, BeginObject, BeginArray, End };
  Kind kind;
  const JsonShape* shape;   // what the value (or the container that ends) must look like
  const JsonShape* parent;  // the enclosing container's shape; null at the top
  std::string_view key;     // its key when the enclosing container is an object
  JsonScalar* value;        // Scalar only; the receiver may move from it
};

/// Takes an answer's values in document order as they are read, so that no document tree is
/// built. Values of unknown keys come too, with shapes that are none of the caller's.
class JsonReceiver {
 public:
  virtual ~JsonReceiver() = default;
  virtual void on(JsonEvent& event) = 0;
};

/// Reads text as exactly one JSON value (white space around it allowed) of the given shape,
/// handing each value to receiver. The error text is "{description} at line {L} column {C}";
/// after an error the receiver holds a part of the answer.
std::expected<void, std::string> read_json_answer(std::string_view text, const JsonShape& shape,
                                                  JsonReceiver& receiver);

}  // namespace tessaro::plugins
