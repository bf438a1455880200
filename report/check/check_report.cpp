// Each record judged once (its fault count, its highest share of a limit, its streak), the counts
// and the worst accounts kept, then the line: the status, the worst accounts by name, and the
// performance data in the guidelines' form 'label'=value[unit];warn;crit;min;max.
#include "report/check/check_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/numbers.h"
#include "report/figure_units.h"
#include "report/safe_text.h"

namespace tessaro::report {
namespace {

constexpr std::string_view kService = "TESSARO";
constexpr std::string_view kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
// Accounts the line names; the rest are counted.
constexpr std::size_t kNamed = 5;

std::size_t index_of(CheckStatus s) { return static_cast<std::size_t>(s); }
std::string_view status_word(CheckStatus s) { return kStatusWords[index_of(s)]; }

// One record's figures as the ranges judge them.
struct Judged {
  CheckStatus status = CheckStatus::Ok;
  std::int64_t id = 0;
  std::string name;
  std::int64_t faults = 0;
  std::string fault_parts;  // "cpu 10, pmem 2"
  std::optional<double> share;
  std::string_view share_resource;
  std::optional<StreakFigures> streak;
  bool by_share = false;  // the range that decided judges shares
};

// Ranked for the line: the worse status first, then the larger figure, then the lower id.
bool worse(const Judged& a, const Judged& b) {
  if (a.status != b.status) return a.status > b.status;
  // The figure that decided the status.
  const auto key = [](const Judged& j) {
    if (j.streak) return static_cast<double>(j.streak->buckets);
    return j.by_share ? j.share.value_or(0) : static_cast<double>(j.faults);
  };
  if (key(a) != key(b)) return key(a) > key(b);
  return a.id < b.id;
}

std::string record_name(const Record& r) {
  const std::string& name = r.kind == RecordKind::Account ? r.username : r.name;
  if (name.empty() || name == "N/A") return fmt::format("id {}", r.id);
  return status_text(name);
}

Judged judge(const Record& r, const ReportInfo& info, const CheckRules& rules) {
  Judged j;
  j.id = r.id;
  j.streak = r.streak;
  for (std::size_t i = 0; i < info.columns.columns.size(); ++i) {
    const ReportColumn& c = info.columns.columns[i];
    if (c.resource == nullptr || !c.qex) continue;
    const ColumnFigures& f = r.figures[i];
    j.faults = core::wrapping_add(j.faults, f.faults);
    if (f.faults != 0) j.fault_parts += fmt::format("{}{} {}", j.fault_parts.empty() ? "" : ", ", c.name, f.faults);
    const double limit = f.limit.value();
    const auto share = limit > 0 ? share_percent(f.usage.value(), limit) : std::nullopt;
    if (share && (!j.share || *share > *j.share)) {
      j.share = share;
      j.share_resource = c.name;
    }
  }
  const auto alerts = [&](const PluginRange& range) {
    if (info.streak) return r.streak && range.alerts(static_cast<double>(r.streak->buckets));
    if (range.percent) return j.share && range.alerts(*j.share);
    return range.alerts(static_cast<double>(j.faults));
  };
  if (alerts(rules.critical)) {
    j.status = CheckStatus::Critical;
    j.by_share = rules.critical.percent;
  } else if (alerts(rules.warning)) {
    j.status = CheckStatus::Warning;
    j.by_share = rules.warning.percent;
  }
  return j;
}

// A share as the line shows it: one decimal.
std::string percent_text(double share) {
  std::string out;
  core::append_plain_double(out, std::round(share * 10) / 10);
  return out + "%";
}

std::string time_text(std::int64_t instant, const LocalClock& clock) {
  std::string out;
  append_local_time(out, clock.at(instant));
  return out;
}

std::string account_text(const Judged& j, const ReportInfo& info, const LocalClock& clock) {
  if (j.streak) {
    return fmt::format("{} {} of {} ({} to {})", j.name, j.streak->buckets, info.streak->of,
                       time_text(j.streak->first, clock), time_text(j.streak->last, clock));
  }
  if (j.by_share && j.share)
    return fmt::format("{} {} at {} of its limit", j.name, j.share_resource, percent_text(*j.share));
  const std::string_view parts_open = j.fault_parts.empty() ? "" : " (";
  return fmt::format("{} {} fault{}{}{}{}", j.name, j.faults, j.faults == 1 ? "" : "s", parts_open, j.fault_parts,
                     j.fault_parts.empty() ? "" : ")");
}

std::string what_is_judged(const ReportInfo& info) {
  if (!info.streak) return "";
  return fmt::format(" that {} in at least {} of the last {} buckets of {}",
                     info.streak->usage ? "stood near a limit" : "faulted", info.streak->at_least, info.streak->of,
                     length_text(info.streak->width));
}

// The performance data: the counts, the worst figures with their ranges, the data's age.
std::string perfdata(const ReportInfo& info, std::size_t accounts, const std::array<std::size_t, 4>& counts,
                     std::int64_t worst_faults, std::optional<double> worst_share, const CheckRules& rules) {
  const auto range_of = [&rules](const PluginRange& r, bool percent) { return r.percent == percent ? r.text() : ""; };
  std::string out = fmt::format("accounts={};;;0 critical={};;;0 warning={};;;0", accounts,
                                counts[index_of(CheckStatus::Critical)], counts[index_of(CheckStatus::Warning)]);
  if (!info.streak) {
    out += fmt::format(" worst_faults={};{};{};0", worst_faults, range_of(rules.warning, false),
                       range_of(rules.critical, false));
    if (worst_share) {
      std::string share;
      core::append_plain_double(share, std::round(*worst_share * 100) / 100);
      out +=
          fmt::format(" worst_share={}%;{};{};0", share, range_of(rules.warning, true), range_of(rules.critical, true));
    }
  }
  if (info.newest_sample) out += fmt::format(" data_age={}s;;;0", info.timestamp - *info.newest_sample);
  return out;
}

// Why the data cannot be judged, or nothing.
std::optional<std::string> staleness(const ReportInfo& info, const CheckRules& rules, const LocalClock& clock) {
  if (!info.newest_looked_up) return std::string("the newest sample could not be read from the database");
  if (!info.newest_sample)
    return fmt::format("no sample of server '{}' in the database: is the collector running?",
                       status_text(info.server_id));
  const std::int64_t age = info.timestamp - *info.newest_sample;
  if (age <= rules.max_age) return std::nullopt;
  return fmt::format("the newest sample ({}) is {} old, older than --max-age {}: is the collector running?",
                     time_text(*info.newest_sample, clock), length_text(age), length_text(rules.max_age));
}

}  // namespace

std::string status_text(std::string_view text) {
  std::string out;
  for (const char c : terminal_text(text)) {
    if (c == '|') {
      out += "\xC2\xA6";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unknown_line(std::string_view message, const std::optional<std::string>& cause) {
  std::string text = status_text(message);
  if (cause && !cause->empty()) text += ": " + status_text(*cause);
  return fmt::format("{} {} - {}\n", kService, status_word(CheckStatus::Unknown), text);
}

CheckAnswer check_answer(const Report& report, const CheckRules& rules, const LocalClock& clock) {
  const ReportInfo& info = report.info;
  std::array<std::size_t, 4> counts{};
  std::vector<Judged> named;  // the worst kNamed, kept sorted
  std::int64_t worst_faults = 0;
  std::optional<double> worst_share;
  Record r;
  std::size_t accounts = 0;
  for (const RecordList* list : {&report.records, &report.resellers}) {
    for (std::size_t i = 0; i < list->size(); ++i, ++accounts) {
      list->get(i, r);
      Judged j = judge(r, info, rules);
      ++counts[index_of(j.status)];
      worst_faults = std::max(worst_faults, j.faults);
      if (j.share && (!worst_share || *j.share > *worst_share)) worst_share = j.share;
      if (j.status == CheckStatus::Ok) continue;
      if (named.size() == kNamed && !worse(j, named.back())) continue;
      j.name = record_name(r);
      named.insert(std::upper_bound(named.begin(), named.end(), j, worse), std::move(j));
      if (named.size() > kNamed) named.pop_back();
    }
  }
  CheckAnswer answer;
  std::string text;
  if (auto stale = staleness(info, rules, clock)) {
    answer.status = CheckStatus::Unknown;
    text = std::move(*stale);
  } else if (named.empty()) {
    text = fmt::format("{} accounts, none{}", accounts,
                       info.streak ? what_is_judged(info) : " at a warning or critical figure");
  } else {
    answer.status = named.front().status;
    const std::size_t flagged = counts[1] + counts[2];
    text =
        fmt::format("{} critical, {} warning of {} accounts{}: ", counts[2], counts[1], accounts, what_is_judged(info));
    for (std::size_t k = 0; k < named.size(); ++k) text += (k == 0 ? "" : "; ") + account_text(named[k], info, clock);
    if (flagged > named.size()) text += fmt::format("; and {} more", flagged - named.size());
  }
  answer.line = fmt::format("{} {} - {} | {}\n", kService, status_word(answer.status), text,
                            perfdata(info, accounts, counts, worst_faults, worst_share, rules));
  return answer;
}

}  // namespace tessaro::report
