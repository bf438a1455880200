// The command-line surface: the parsed options record, the parser and the field-choice checks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/formats.h"
#include "core/name_list.h"
#include "db/queries/resources.h"

namespace tessaro::cli {

/// The words of --color, in the order help and error messages list them.
inline constexpr std::array<std::pair<std::string_view, ColorChoice>, 3> kColorChoices{{
    {"auto", ColorChoice::Auto},
    {"always", ColorChoice::Always},
    {"never", ColorChoice::Never},
}};

/// The parsed command line, one field per option; texts are kept exactly as typed.
struct Cli {
  std::optional<std::int64_t> id;
  std::vector<std::string> show{"all"};
  std::string time_unit{"1m"};
  std::optional<std::string> by_usage;
  std::optional<std::string> by_fault;
  std::optional<std::string> server_id;
  std::optional<std::vector<std::string>> from;
  std::optional<std::vector<std::string>> to;
  std::optional<std::string> period;
  std::optional<std::string> order_by;
  std::optional<std::string> for_reseller;
  std::optional<std::uint32_t> limit;
  std::uint32_t percentage = 90;
  std::uint32_t threshold = 1;
  std::optional<OutputFormat> flagged;  // the format a format's own option names (--json, --check)
  bool all_servers = false;             // every server of the database (a central one)
  std::optional<OutputFormat> format;   // --format
  std::optional<std::uint32_t> width;   // --width: the table's width, also in a pipe
  bool time_unit_given = false;         // --time-unit was on the command line
  ColorChoice color = ColorChoice::Auto;
  bool watch = false;                       // a live view that follows the collector
  std::uint32_t interval = 2;               // seconds between looks for a new minute
  std::optional<std::uint32_t> count;       // frames a live view shows before it ends
  std::optional<std::string> warning;       // --warning RANGE
  std::optional<std::string> critical;      // --critical RANGE
  std::optional<std::string> max_age;       // --max-age DURATION
  std::optional<std::string> since_cursor;  // --since-cursor FILE
  std::optional<std::string> settle;        // --settle DURATION
  std::optional<std::string> streak;        // --streak K/N

  /// The format of --json or --check, else --format's, else the default.
  OutputFormat output_format() const { return chosen_format(flagged, format); }
};

/// Exit statuses besides 0, which every run that reaches the report stage ends with.
inline constexpr int kExitWriteFailed = 1;   // the output could not be written in full
inline constexpr int kExitReportFailed = 1;  // an error or a denial in a format that ends one in a line
inline constexpr int kExitUsage = 2;         // the command line could not be parsed

/// The process ends without a run: help, version (code 0, text in `out`) or a usage error
/// (code 2, text in `err`).
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

/// Parses the process arguments; argv[0] is the program name and is not an option.
/// Never throws for any input.
ParseOutcome parse_arguments(const std::vector<std::string>& argv);

/// A usage error: `text` and the pointer to --help on standard error, exit status 2.
ParseExit usage_error(std::string text);
/// A usage error as the format ends one: as it is, or for a monitoring plugin's format an UNKNOWN
/// status line on standard output with exit status 3.
ParseExit usage_ending(OutputFormat format, ParseExit usage);

/// parse_arguments on the real arguments; on help, version or a usage error it writes the
/// texts to standard output / standard error and ends the process with the exit code.
Cli parse_command_line(int argc, char** argv);

/// Words of the choice lists besides the resource names.
inline constexpr std::string_view kAnyFault = "any";
inline constexpr std::string_view kBrellPrefix = db::kMysqlPrefix;
inline constexpr std::string_view kFaultsSuffix = "_faults";

namespace detail {
// Each resource, and after it "mysql_<name>" when the resource carries a brell figure.
template <class Add>
constexpr void add_usage_fields(Add add) {
  for (const db::Resource* r : db::resources_by(&db::Resource::choice_rank)) {
    add(r->name);
    if (r->mysql != db::MysqlFigure::None) add(kBrellPrefix, r->name);
  }
}
inline constexpr auto kFaultFieldList = core::make_name_list<[](auto add) {
  add(kAnyFault);
  for (const db::Resource* r : db::resources_by(&db::Resource::choice_rank)) add(r->name);
}>();
inline constexpr auto kUsageFieldList = core::make_name_list<[](auto add) { add_usage_fields(add); }>();
inline constexpr auto kOrderFieldList = core::make_name_list<[](auto add) {
  add(kAnyFault, kFaultsSuffix);
  add_usage_fields(add);
  for (const db::Resource* r : db::resources_by(&db::Resource::choice_rank)) add(r->name, kFaultsSuffix);
}>();
inline constexpr auto kShowFieldList = core::make_name_list<[](auto add) {
  for (const db::Resource* r : db::resources_by(&db::Resource::choice_rank)) add(r->name);
  add(db::kMysqlColumn);
  add("all");
}>();
}  // namespace detail

/// The --show words the formats people read accept, in the order error messages list them.
inline constexpr auto SHOW_FIELDS = detail::kShowFieldList.views();

/// The accepted values of --by-fault, --by-usage and --order-by, in the order error messages list them.
inline constexpr auto FAULT_FIELDS = detail::kFaultFieldList.views();
inline constexpr auto USAGE_FIELDS = detail::kUsageFieldList.views();
inline constexpr auto ORDER_FIELDS = detail::kOrderFieldList.views();
static_assert(FAULT_FIELDS.size() == db::kResources.size() + 1);
static_assert(ORDER_FIELDS.size() == USAGE_FIELDS.size() + db::kResources.size() + 1);

/// Passes when the Unicode lower-cased value is one of `accepted`; otherwise the error names the
/// value as typed, the option (with its dashes) and the whole accepted list.
std::expected<void, std::string> validate_field_choice(std::string_view value, std::string_view option,
                                                       std::span<const std::string_view> accepted);
/// That error's text.
std::string invalid_choice_text(std::string_view value, std::string_view option,
                                std::span<const std::string_view> accepted);

}  // namespace tessaro::cli
