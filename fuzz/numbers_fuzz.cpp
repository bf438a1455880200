// Fuzz target: lenient number reading of database values and configuration numbers, and the
// text forms that backends give integers, floats and decimals.
#include <cmath>
#include <string>

#include "core/numbers.h"
#include "db/engine/value_text.h"
#include "fuzz/fuzz_support.h"

namespace tessaro::fuzz {
namespace {

bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

void integers(std::string_view text) {
  if (const auto v = core::parse_i64(text)) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    expect(all_digits(digits), "an integer with more than sign and digits", text);
    expect(core::parse_i64(db::integer_text(*v)) == *v, "integer text does not read back", text);
  }
  if (const auto v = core::parse_u64(text)) {
    expect(all_digits(text.front() == '+' ? text.substr(1) : text), "unsigned with more than digits", text);
    expect(core::parse_u64(std::to_string(*v)) == *v, "unsigned does not read back", text);
  }
}

void floats(std::string_view text) {
  const auto v = core::parse_f64(text);
  std::string out;
  const bool accepted = db::append_float_text_from_client(out, text);
  expect(accepted == v.has_value(), "float text and float reading disagree", text);
  if (!v) return;
  expect(out == db::float_text(*v), "float text differs", text);
  const auto back = core::parse_f64(out);
  expect(back.has_value(), "float text does not read back", out);
  expect(std::isnan(*v) ? std::isnan(*back) : *back == *v, "float text reads back as another value", out);
}

// A kept decimal is "-"?digits("."digits)? with its scale; beyond the double range it reads as
// an infinity (the record builder writes that as 0), never as "not a number".
void decimals(std::string_view text) {
  std::string out = "x";
  if (!db::append_decimal_text(out, text)) {
    expect(out == "x", "a refused decimal appended text", text);
    return;
  }
  std::string_view written = std::string_view(out).substr(1);
  const auto value = core::parse_f64(written);
  expect(value.has_value() && !std::isnan(*value), "decimal text is not a number", written);
  if (written.starts_with("-")) written.remove_prefix(1);
  const auto dot = written.find('.');
  expect(all_digits(written.substr(0, dot)) && (dot == std::string_view::npos || all_digits(written.substr(dot + 1))),
         "decimal text is not positional digits", written);
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaro::fuzz::as_text(data, size);
  tessaro::fuzz::integers(text);
  tessaro::fuzz::floats(text);
  tessaro::fuzz::decimals(text);
  return 0;
}
