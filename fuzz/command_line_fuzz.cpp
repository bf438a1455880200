// Fuzz target: the whole command line (words split at NUL bytes) and the option checks a run
// makes before it reads the configuration, ending in the document a run would write.
#include <algorithm>
#include <variant>

#include "cli/columns.h"
#include "cli/command_line.h"
#include "report/json/json_report.h"
#include "report/json/json_writer.h"
#include "cli/time_range.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

namespace tessaro::fuzz {
namespace {

constexpr std::int64_t kNow = 1710000000;

void check_error_document(const std::string& message) {
  const auto doc = parse_document(report::plain_document(message, kNow, {"disabled", std::nullopt, std::nullopt}));
  expect(doc.at("result").get<std::string>() == core::utf8_lossy(message), "result differs from the message", message);
}

void check_choice(const std::optional<std::string>& value, std::string_view option,
                  std::span<const std::string_view> accepted) {
  if (!value) return;
  const auto ok = cli::validate_field_choice(*value, option, accepted);
  const bool listed = std::find(accepted.begin(), accepted.end(), core::to_lower(*value)) != accepted.end();
  expect(ok.has_value() == listed, "choice check disagrees with the list", *value);
  if (!ok) check_error_document(ok.error());
}

void check_options(const cli::Cli& c) {
  const auto unit = cli::parse_time_unit(c.time_unit);
  if (!unit) check_error_document(unit.error().message);
  check_choice(c.by_fault, "--by-fault", cli::FAULT_FIELDS);
  check_choice(c.by_usage, "--by-usage", cli::USAGE_FIELDS);
  check_choice(c.order_by, "--order-by", cli::ORDER_FIELDS);

  const report::ColumnRequest columns = cli::expand_columns(c.show);
  // The parsers accept exactly the words the choice checks accept.
  const auto filters = cli::parse_filters(c.by_usage, c.percentage, c.by_fault, c.threshold);
  const auto order = cli::parse_order(c.order_by, c.by_fault);
  const auto listed = [](const std::optional<std::string>& v, std::span<const std::string_view> accepted) {
    return !v || std::find(accepted.begin(), accepted.end(), core::to_lower(*v)) != accepted.end();
  };
  const bool fault_ok = listed(c.by_fault, cli::FAULT_FIELDS);
  expect(filters.has_value() == (fault_ok && listed(c.by_usage, cli::USAGE_FIELDS)), "filters disagree with the lists",
         c.by_usage.value_or("-"));
  expect(order.has_value() == (c.order_by ? listed(c.order_by, cli::ORDER_FIELDS) : fault_ok),
         "order disagrees with the list", c.order_by.value_or("-"));

  const cli::TimeContext clock(kNow, nullptr);
  const auto range =
      cli::build_time_range(c.period, cli::join_words(c.from), cli::join_words(c.to), cli::kDefaultPeriod, clock);
  if (!range) {
    check_error_document(range.error().message);
  } else if (unit) {
    (void)cli::choose_time_unit(*unit, *range);
  }

  // The requested columns become keys of a document.
  std::string out;
  report::JsonWriter w(out);
  w.begin_object();
  for (const auto& column : columns) {
    w.key(column.name());
    w.value(std::int64_t{0});
  }
  w.end_object();
  parse_document(out);
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  std::vector<std::string> argv{"tessaro-statistics"};
  for (auto& word : fuzz::split_words(fuzz::as_text(data, size))) argv.push_back(std::move(word));
  const cli::ParseOutcome outcome = cli::parse_arguments(argv);
  if (const auto* done = std::get_if<cli::ParseExit>(&outcome)) {
    fuzz::expect(done->code == 0 || done->code == 2, "unexpected exit code");
    fuzz::expect(done->code == 0 ? !done->out.empty() : !done->err.empty(), "exit without a text");
    return 0;
  }
  fuzz::check_options(std::get<cli::Cli>(outcome));
  return 0;
}
