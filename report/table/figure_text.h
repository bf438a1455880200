// Figures as people read them in a table: a fixed number of decimals, sizes in IEC units, the
// share of a limit in percent.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "report/figure_units.h"

namespace tessaro::report {

/// `value` with `decimals` digits after the point, rounded half away from zero; "-0.0" is
/// written "0.0".
void append_fixed(std::string& out, double value, int decimals);

/// A size in bytes in IEC units: "512 B", "9.5 KiB", "312 MiB", "1.2 GiB" (up to EiB). At most
/// 7 characters and a sign.
void append_iec(std::string& out, double bytes);
inline constexpr std::size_t kIecWidth = 7;

/// A share as shown: whole percent, rounded down, so that a share shown as 90 is at least 90.
void append_share(std::string& out, double percent);

}  // namespace tessaro::report
