// The command-line surface: the parsed options record, the parser and the field-choice checks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaro::cli {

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
  bool json = false;
};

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

/// parse_arguments on the real arguments; on help, version or a usage error it writes the
/// texts to standard output / standard error and ends the process with the exit code.
Cli parse_command_line(int argc, char** argv);

inline constexpr std::array<std::string_view, 8> FAULT_FIELDS{
    "any", "cpu", "io", "iops", "ep", "nproc", "pmem", "vmem"};

inline constexpr std::array<std::string_view, 9> USAGE_FIELDS{
    "cpu", "mysql_cpu", "io", "mysql_io", "iops", "ep", "nproc", "pmem", "vmem"};

inline constexpr std::array<std::string_view, 17> ORDER_FIELDS{
    "any_faults", "cpu",          "mysql_cpu",   "io",          "mysql_io",   "iops",
    "ep",         "nproc",        "pmem",        "vmem",        "cpu_faults", "io_faults",
    "iops_faults", "ep_faults",   "nproc_faults", "pmem_faults", "vmem_faults"};

/// Passes when the Unicode lower-cased value is one of `accepted`; otherwise the error names the
/// value as typed, the option (with its dashes) and the whole accepted list.
std::expected<void, std::string> validate_field_choice(std::string_view value,
                                                       std::string_view option,
                                                       std::span<const std::string_view> accepted);

}  // namespace tessaro::cli
