// Declares the options to the command-line parser and checks field choices.
#include "cli/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "cli/columns.h"
#include "cli/output.h"
#include "core/text.h"
#include "report/check/check_report.h"

namespace tessaro::cli {
namespace {

constexpr const char* kName = "tessaro-statistics";
constexpr const char* kVersion = "3.0.0";
constexpr const char* kDescription = "CLI utility that provides historical information about resource usage";

// "columns to show (cpu, io, ..., mysql, all)": the resources in the order of the choice lists,
// then the MySQL column and the word for all of them.
constexpr auto kShowHelp = core::make_name_list<[](auto add) {
  add("columns to show (");
  for (const db::Resource* r : db::resources_by(&db::Resource::choice_rank)) add(r->name, ", ");
  add(db::kMysqlColumn, ", ", kAllColumnsWord, ")");
}>();

// Lists the hidden alias of --server_id nowhere: help shows only the declared name.
class HideAlias : public CLI::Formatter {
 public:
  // The option is declared with two long names, and the base formatter would print both. Returning
  // the first one alone hides the alias from help while the parser still accepts it.
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    if (!positional && opt->get_name() == "--server_id") return "--server_id";
    return CLI::Formatter::make_option_name(opt, positional);
  }
};

// The parser reads integers with base detection (0x10, 010, +7); only plain decimal text that
// fits the type is accepted. The text is rewritten in canonical form for the conversion.
template <class T>
CLI::Validator decimal() {
  // The validator receives the text by reference, so it can rewrite it; an empty return means
  // success and other text is the error. It must be attached with transform, as the options below
  // do, for the rewritten text to reach the conversion.
  return CLI::Validator(
      [](std::string& s) -> std::string {
        T v{};
        const char* end = s.data() + s.size();
        auto [p, ec] = std::from_chars(s.data(), end, v, 10);
        // Overflow sets ec, as 4294967296 does for a 32-bit type. Text that is only partly a
        // number leaves p short of the end: "0x10" stops at the x and "1.5" at the dot.
        if (s.empty() || ec != std::errc{} || p != end) return "invalid value '" + s + "'";
        // Writing the number back drops leading zeros, so "010" becomes "10" and cannot be read as
        // octal 8.
        s = std::to_string(v);
        return {};
      },
      "", "decimal");
}

// Flags expect zero items, so they do not count; a null option, from a failed lookup, does not
// either.
bool takes_value(const CLI::Option* opt) { return opt != nullptr && opt->get_items_expected_min() > 0; }

// A lone "-" is an ordinary value, while "--" does count as a dash word.
bool is_dash_word(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// The parser would take a dash word as the value of the option before it (`--id -5`,
// `--server_id --json`) and a negative number as one more word of a list option. Both are
// usage errors here: a value that starts with a dash must be attached with '='.
void prescan(CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Everything after "--" is positional, so option rules no longer apply.
    if (w == "--") return;
    // Reached for a number that does not directly follow a value-taking option. In `--from 2024
    // -5` the word after --from is fine, and -5 is refused here on its own turn; `--id -5` already
    // fails at --id, which names the option instead.
    if (w.size() > 1 && w[0] == '-' && w[1] >= '0' && w[1] <= '9') throw CLI::ExtrasError({w});
    const CLI::Option* wants_next = nullptr;
    if (w.starts_with("--")) {
      if (w.find('=') == std::string::npos) {
        // An unknown name gives null and passes through, leaving the parser to report it.
        const CLI::Option* opt = app.get_option_no_throw(w);
        if (takes_value(opt)) wants_next = opt;
      }
    } else if (is_dash_word(w)) {
      // A cluster of short letters: flags may precede one value-taking letter, whose value is
      // the rest of the word or, when it is the last letter, the next word.
      for (std::size_t k = 1; k < w.size(); ++k) {
        const CLI::Option* opt = app.get_option_no_throw(std::string{'-', w[k]});
        if (opt == nullptr) break;
        if (takes_value(opt)) {
          // In "-jo cpu" the j is a flag and o is the last letter, so cpu is its value. In
          // "-jf2024-03-01" the value is attached to f, so the next word is not examined.
          if (k + 1 == w.size()) wants_next = opt;
          break;
        }
      }
    }
    // With no next word at all, the missing value is left for the parser to report.
    if (wants_next != nullptr && i + 1 < args.size() && is_dash_word(args[i + 1])) {
      throw CLI::ArgumentMismatch::TypedAtLeast(wants_next->get_name(), 1, wants_next->get_type_name());
    }
  }
}

template <std::size_t N, class T>
std::string choice_list(const std::array<std::pair<std::string_view, T>, N>& choices) {
  std::string list;
  for (const auto& [word, value] : choices) {
    list += list.empty() ? "" : ", ";
    list += word;
  }
  return list;
}

// One of a fixed list of words, exactly as listed; the error names the list.
template <std::size_t N, class T>
CLI::Validator one_of(const std::array<std::pair<std::string_view, T>, N>& choices) {
  return CLI::Validator(
      [&choices](std::string& s) -> std::string {
        for (const auto& [word, value] : choices)
          if (core::iequals_ascii(s, word)) return {};
        return "'" + s + "' is not one of: " + choice_list(choices);
      },
      "", "one of");
}

template <std::size_t N, class T>
T chosen(const std::array<std::pair<std::string_view, T>, N>& choices, std::string_view word) {
  for (const auto& [w, value] : choices)
    if (core::iequals_ascii(w, word)) return value;
  return choices[0].second;
}

CLI::Validator format_word_check() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        if (format_named(s)) return {};
        return "'" + s + "' is not one of: " + std::string(kFormatWords);
      },
      "", "one of");
}

// A format's own option for every row that has one.
void add_format_flags(CLI::App& app, std::array<bool, kOutputFormats.size()>& flags) {
  for (std::size_t i = 0; i < kOutputFormats.size(); ++i) {
    const OutputFormatRow& row = kOutputFormats[i];
    if (!row.flag.empty())
      app.add_flag(std::string(row.flag), flags[i], std::string(row.flag_help))->disable_flag_override();
  }
}

// The most seconds --interval may name: a day.
constexpr std::uint32_t kMaxInterval = 86400;

// A number of seconds within bounds (an empty description keeps the value's name in --help).
CLI::Validator seconds_between(std::uint32_t least, std::uint32_t most) {
  return CLI::Validator(
      [least, most](std::string& s) -> std::string {
        std::uint32_t v = 0;
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc{} && p == s.data() + s.size() && v >= least && v <= most) return {};
        return "'" + s + "' is not from " + std::to_string(least) + " to " + std::to_string(most) + " seconds";
      },
      "", "seconds");
}

// --watch and the options that go with it.
struct WatchOptions {
  CLI::Option* interval;
  CLI::Option* count;
  bool given() const { return interval->count() + count->count() > 0; }
};

WatchOptions add_watch_options(CLI::App& app, Cli& c) {
  app.add_flag("--watch", c.watch, "a live table that follows the collector minute by minute (keys: ? on a terminal)")
      ->disable_flag_override();
  WatchOptions o{};
  o.interval =
      app.add_option("--interval", c.interval, "seconds between looks for a new minute with --watch (1 to 86400)")
          ->type_name("SECONDS")
          ->transform(decimal<std::uint32_t>())
          ->check(seconds_between(1, kMaxInterval))
          ->capture_default_str();
  o.count = app.add_option("--count", c.count, "with --watch: stop after this many frames")
                ->type_name("COUNT")
                ->transform(decimal<std::uint32_t>());
  return o;
}

// The options that a live view changes the meaning of, or that mean nothing without one.
std::optional<std::string> watch_misuse(const Cli& c, bool watch_options) {
  if (!c.watch) {
    if (watch_options) return "--interval and --count are options of --watch";
    return std::nullopt;
  }
  const OutputFormatRow& row = format_row(c.output_format());
  if (!row.watchable) {
    return "--watch shows a live " + std::string(kWatchableWords) + " and cannot be used with --format " +
           std::string(row.word) + (c.flagged ? " (" + std::string(long_flag(format_row(*c.flagged))) + ")" : "");
  }
  if (c.from || c.to) return "--watch follows the newest minute: --period sets its window, not --from or --to";
  if (c.count && *c.count == 0) return "--count: a live view shows at least 1 frame";
  if (c.all_servers) return std::string("--watch shows one server: it cannot be used with --all-servers");
  return std::nullopt;
}

// Every server is neither one account, a reseller's accounts nor one server.
std::optional<std::string> all_servers_conflict(const Cli& c) {
  if (!c.all_servers) return std::nullopt;
  for (const auto& [given, name] : {std::pair{c.id.has_value(), "--id"},
                                    {c.for_reseller.has_value(), "--for-reseller"},
                                    {c.server_id.has_value(), "--server_id"}}) {
    if (given) return std::string("--all-servers cannot be used with ") + name;
  }
  return std::nullopt;
}

// The words after the program's name through the declared options: nothing, or the exit of help,
// version or a usage error.
std::optional<ParseExit> parse_declared(CLI::App& app, const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  try {
    prescan(app, args);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(e, out, err);
    if (code == 0) return ParseExit{0, out.str(), err.str()};
    return ParseExit{kExitUsage, out.str(), err.str()};
  }
  return std::nullopt;
}

// A cursor's window and a streak's buckets are each their own: the options that set a window
// otherwise, a live view and every server leave no room for them.
std::optional<std::string> monitoring_conflict(const Cli& c) {
  if (c.since_cursor && (c.from || c.to)) return "--since-cursor sets the window itself: leave out --from and --to";
  // A streak's records are the accounts with a streak alone, whose faults would be all a cursor counted.
  if (c.since_cursor && c.streak)
    return "--streak reads the last buckets of a window of its own: leave out --since-cursor";
  for (const auto& [given, name] :
       {std::pair{c.since_cursor.has_value(), "--since-cursor"}, {c.streak.has_value(), "--streak"}}) {
    if (!given) continue;
    if (c.watch) return std::string("--watch follows the newest minute itself: it cannot be used with ") + name;
    if (c.all_servers) return std::string("--all-servers reports every server: it cannot be used with ") + name;
  }
  return std::nullopt;
}

// Options that each parsed well but do not go together, in the order their errors are reported
// (after the formats' own, take_format_flags).
std::optional<std::string> combination_error(const Cli& c, bool watch_options) {
  if (auto conflict = all_servers_conflict(c)) return conflict;
  if (auto conflict = monitoring_conflict(c)) return conflict;
  return watch_misuse(c, watch_options);
}

// The format the options given name, into `c`; the usage error of two that disagree.
std::optional<std::string> take_format_flags(const std::array<bool, kOutputFormats.size()>& flags,
                                             const std::string& format_word, Cli& c) {
  for (std::size_t i = 0; i < kOutputFormats.size(); ++i) {
    if (!flags[i]) continue;
    const OutputFormatRow& row = kOutputFormats[i];
    if (c.flagged) {
      return std::string(long_flag(format_row(*c.flagged))) + " and " + std::string(long_flag(row)) +
             " cannot be used together";
    }
    c.flagged = row.format;
  }
  if (c.flagged && c.format && *c.format != *c.flagged) {
    const OutputFormatRow& row = format_row(*c.flagged);
    return std::string(long_flag(row)) + " means --format " + std::string(row.word) +
           " and cannot be used with --format " + format_word + "; the formats are: " + std::string(kFormatWords);
  }
  return std::nullopt;
}

// The options of the check, the streaks and the cursor.
void add_monitoring_options(CLI::App& app, Cli& c) {
  app.add_option("--warning", c.warning,
                 "check: WARNING range, a plugin range of fault counts or of shares with % (default @PERCENTAGE%:)")
      ->type_name("RANGE");
  app.add_option("--critical", c.critical,
                 "check: CRITICAL range, a plugin range of fault counts or of shares with % (default @THRESHOLD:)")
      ->type_name("RANGE");
  app.add_option("--max-age", c.max_age, "check: UNKNOWN when the newest sample is older (default 10m)")
      ->type_name("DURATION");
  app.add_option("--streak", c.streak,
                 "the accounts that faulted (with --by-usage: stood at --percentage of a limit) in at least K of "
                 "the last N buckets of --time-unit in the window")
      ->type_name("K/N");
  app.add_option("--since-cursor", c.since_cursor,
                 "report from where the last run with this cursor file ended to the newest complete minute, "
                 "then save the new end in it")
      ->type_name("FILE");
  app.add_option("--settle", c.settle,
                 "with --since-cursor: a minute is complete once a sample this long after its start exists "
                 "(default 1m)")
      ->type_name("DURATION");
}

// The format a command line asks for by its words alone, whether or not it parses: a format's
// own long option or --format's word. Of several, one whose failures are status lines: a
// monitoring system must read every usage error of a check as UNKNOWN.
std::optional<OutputFormat> asked_format(const std::vector<std::string>& argv) {
  std::optional<OutputFormat> asked;
  const auto ask = [&asked](OutputFormat f) {
    if (!asked || format_row(*asked).failure != FailureEnding::StatusLine) asked = f;
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") break;
    for (const OutputFormatRow& row : kOutputFormats)
      if (!row.flag.empty() && w == long_flag(row)) ask(row.format);
    if (w == "--format" && i + 1 < argv.size()) {
      if (const auto named = format_named(argv[i + 1])) ask(*named);
    } else if (w.starts_with("--format=")) {
      if (const auto named = format_named(std::string_view(w).substr(9))) ask(*named);
    }
  }
  return asked;
}

ParseOutcome parse_words(const std::vector<std::string>& argv) {
  try {
    Cli c;
    std::vector<std::string> from_words;
    std::vector<std::string> to_words;

    CLI::App app{kDescription, kName};
    app.formatter(std::make_shared<HideAlias>());
    app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion);

    std::string format_word;
    std::string color_word{kColorChoices[0].first};
    // A format's own option (--json, --check) at the place of --json, as the table lists them.
    std::array<bool, kOutputFormats.size()> flags{};
    add_format_flags(app, flags);
    CLI::Option* format_opt = app.add_option("--format", format_word, std::string(kFormatHelp))
                                  ->type_name("FORMAT")
                                  ->check(format_word_check());
    app.add_option("--color", color_word,
                   "colour the table: auto (on a terminal, unless NO_COLOR is set), always, never")
        ->type_name("WHEN")
        ->check(one_of(kColorChoices))
        ->capture_default_str();
    app.add_option("--width", c.width, "fit the table to this many columns, also in a pipe")
        ->type_name("COLUMNS")
        ->transform(decimal<std::uint32_t>());
    app.add_option("--by-usage", c.by_usage, "show QEXs with usage within percentage of limit")->type_name("BY_USAGE");
    app.add_option("--percentage", c.percentage, "percentage for --by-usage (0-100)")
        ->type_name("PERCENTAGE")
        ->transform(decimal<std::uint32_t>())
        ->capture_default_str();
    app.add_option("--by-fault", c.by_fault, "show only accounts with faults for given limit")->type_name("BY_FAULT");
    app.add_option("--threshold", c.threshold, "minimum faults for --by-fault")
        ->type_name("THRESHOLD")
        ->transform(decimal<std::uint32_t>())
        ->capture_default_str();
    app.add_option("--server_id,--server-id", c.server_id, "server ID")->type_name("SERVER_ID");
    CLI::Option* from_opt =
        app.add_option("-f,--from", from_words, "from date (YYYY-MM-DD [HH:MM])")->type_name("FROM");
    CLI::Option* to_opt = app.add_option("-t,--to", to_words, "to date (YYYY-MM-DD [HH:MM])")->type_name("TO");
    app.add_option("--period", c.period, "time period (5m, 4h, 2d, today, yesterday)")->type_name("PERIOD");
    app.add_option("--limit", c.limit, "limit number of results (0=unlimited)")
        ->type_name("LIMIT")
        ->transform(decimal<std::uint32_t>());
    app.add_option("--show", c.show, std::string(kShowHelp.joined()))->type_name("SHOW")->capture_default_str();
    app.add_option("-o,--order-by", c.order_by, "order results by field")->type_name("ORDER_BY");
    app.add_option("--id", c.id, "get detailed statistics for given QEX id")
        ->type_name("ID")
        ->transform(decimal<std::int64_t>());
    CLI::Option* unit_opt = app.add_option("--time-unit", c.time_unit, "grouping time unit (e.g. 60, 1h, 30m)")
                                ->type_name("TIME_UNIT")
                                ->capture_default_str();
    app.add_option("-r,--for-reseller", c.for_reseller, "show stats for given reseller")->type_name("FOR_RESELLER");
    app.add_flag("--all-servers", c.all_servers,
                 "every server of the database: a table of servers and the heaviest accounts across them (root)")
        ->disable_flag_override();
    const WatchOptions watch_opts = add_watch_options(app, c);
    add_monitoring_options(app, c);

    if (auto done = parse_declared(app, argv)) return std::move(*done);
    if (from_opt->count() > 0) c.from = std::move(from_words);
    if (to_opt->count() > 0) c.to = std::move(to_words);
    if (format_opt->count() > 0) c.format = format_named(format_word);
    c.time_unit_given = unit_opt->count() > 0;
    c.color = chosen(kColorChoices, color_word);
    if (auto wrong = take_format_flags(flags, format_word, c)) return usage_error(std::move(*wrong));
    if (auto wrong = combination_error(c, watch_opts.given())) return usage_error(std::move(*wrong));
    return c;
  } catch (const std::exception& e) { return usage_error(e.what()); } catch (...) {
    return usage_error("invalid command line");
  }
}

}  // namespace

ParseOutcome parse_arguments(const std::vector<std::string>& argv) {
  ParseOutcome outcome = parse_words(argv);
  if (auto* done = std::get_if<ParseExit>(&outcome); done != nullptr && done->code == kExitUsage) {
    if (const auto format = asked_format(argv)) return usage_ending(*format, std::move(*done));
  }
  return outcome;
}

ParseExit usage_error(std::string text) {
  return ParseExit{kExitUsage, {}, std::move(text) + "\nRun with --help for more information.\n"};
}

ParseExit usage_ending(OutputFormat format, ParseExit usage) {
  if (format_row(format).failure != FailureEnding::StatusLine) return usage;
  // A monitoring system reads exit status 2 as CRITICAL: a check that cannot run is UNKNOWN.
  const std::string first_line = usage.err.substr(0, usage.err.find('\n'));
  return ParseExit{static_cast<int>(report::CheckStatus::Unknown), report::unknown_line("usage: " + first_line), {}};
}

Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> words;
  words.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0U);
  // A null entry becomes an empty word, since building a string from a null pointer is undefined.
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  ParseOutcome outcome = parse_arguments(words);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& done = std::get<ParseExit>(outcome);
  const auto written = write_all(STDOUT_FILENO, done.out);
  (void)write_all(STDERR_FILENO, done.err);  // a usage error that cannot be shown still exits 2
  // The result of writing standard output takes part in the exit status along with the parse code.
  std::exit(status_after_write(written, done.code));
}

std::expected<void, std::string> validate_field_choice(std::string_view value, std::string_view option,
                                                       std::span<const std::string_view> accepted) {
  const std::string lowered = core::to_lower(value);
  for (std::string_view a : accepted)
    if (lowered == a) return {};
  return std::unexpected(invalid_choice_text(value, option, accepted));
}

std::string invalid_choice_text(std::string_view value, std::string_view option,
                                std::span<const std::string_view> accepted) {
  std::string msg = "\"";
  msg.append(value);
  msg += "\" is an invalid ";
  msg.append(option);
  msg += "; must be one of: ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) msg += ", ";
    msg.append(accepted[i]);
  }
  return msg;
}

}  // namespace tessaro::cli
