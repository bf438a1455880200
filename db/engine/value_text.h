// The text forms of database values shared by every backend: integers, floats, decimals, NULL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::db {

/// The text of SQL NULL and of every value no reading accepts.
inline constexpr std::string_view kNullText = "NULL";

/// Decimal digits with "-" for negative values.
void append_integer_text(std::string& out, std::int64_t value);
std::string integer_text(std::int64_t value);

/// Shortest round-trip digits in positional notation, no fraction part when integral
/// ("3", "0.0000001"); "NaN", "inf" and "-inf" for the special values.
void append_float_text(std::string& out, double value);
std::string float_text(double value);

/// A float that a client delivered as text ("1e-07", "-Infinity", "NaN"), appended as
/// float_text; false, with nothing appended, when the text is not a number.
bool append_float_text_from_client(std::string& out, std::string_view text);

/// An exact decimal delivered as text ("-12.5000"), appended with its scale; a redundant "+" and
/// the sign of a zero are dropped. False, with nothing appended, when the text is not a finite
/// positional decimal.
bool append_decimal_text(std::string& out, std::string_view text);

}  // namespace tessaro::db
