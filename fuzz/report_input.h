// A report made from fuzz input, for the targets of the table and CSV/TSV writers: the column
// names, the server id, names and figures all come from the input's bytes.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "report/report.h"

namespace tessaro::fuzz {

class FuzzReport {
 public:
  explicit FuzzReport(std::string_view input) {
    words_ = split_words(input, 64);
    report::ColumnRequest requested;
    for (std::string_view rest = words_[0];;) {
      const auto comma = rest.find(',');
      if (!rest.substr(0, comma).empty()) requested.push_back(report::RequestedColumn::named(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    info_.columns = report::make_column_set(requested);
    info_.server_id = word(1);
    info_.kind = word(2).size() % 2 == 0 ? report::ReportKind::Summary : report::ReportKind::History;
    info_.mysql = word(2).size() % 3 == 0 ? report::MysqlFigures::Wanted : report::MysqlFigures::NotWanted;
    info_.from = number(word(3));
    info_.to = number(word(4));
    info_.bucket_width = 60;
    info_.brell = {word(5), word(6), std::nullopt};
    info_.data_looked_up = !word(7).empty();
    if (word(7).size() > 1) info_.data = db::DataSpan{number(word(7)), number(word(8))};
    for (std::size_t i = 9; i + 3 < words_.size(); i += 4) add_record(i);
  }

  report::Report report() const {
    if (info_.kind == report::ReportKind::History) return {info_, accounts_, none_};
    return {info_, accounts_, resellers_};
  }
  const report::ReportInfo& info() const { return info_; }
  const std::vector<std::string>& words() const { return words_; }

 private:
  class List final : public report::RecordList {
   public:
    std::vector<report::Record> records;
    std::size_t size() const override { return records.size(); }
    void get(std::size_t i, report::Record& out) const override { out = records[i]; }
  };

  std::string word(std::size_t i) const { return i < words_.size() ? words_[i] : std::string(); }

  // Any 64-bit value, from the word's first bytes.
  static std::int64_t number(std::string_view w) {
    std::int64_t v = 0;
    std::memcpy(&v, w.data(), std::min(w.size(), sizeof v));
    return v;
  }
  static double real(std::string_view w, std::size_t at) {
    double d = 0;
    if (w.size() > at) std::memcpy(&d, w.data() + at, std::min(w.size() - at, sizeof d));
    return d;
  }

  void add_record(std::size_t i) {
    report::Record r;
    const bool reseller = info_.kind == report::ReportKind::Summary && words_[i].size() % 5 == 0;
    r.kind = info_.kind == report::ReportKind::History ? report::RecordKind::Bucket
             : reseller                                ? report::RecordKind::Reseller
                                                       : report::RecordKind::Account;
    r.id = number(words_[i + 3]);
    r.from = number(words_[i + 2]);
    r.to = r.from + 60;
    r.username = words_[i];
    r.domain = words_[i + 1];
    r.reseller = words_[i + 2];
    r.name = words_[i];
    r.has_qex_row = true;
    r.has_mysql = !reseller && info_.mysql == report::MysqlFigures::Wanted;
    r.figures.resize(info_.columns.columns.size());
    for (std::size_t c = 0; c < r.figures.size(); ++c) {
      const std::string_view source = words_[i + c % 4];
      auto& f = r.figures[c];
      f.usage = report::Number::of(real(source, 0));
      f.limit = report::Number::of(real(source, 8));
      f.faults = number(source.substr(std::min<std::size_t>(source.size(), 4)));
      f.mysql_usage = c % 2 ? report::Number::of(real(source, 3)) : report::Number::of(number(source));
      f.mysql_limit = number(source.substr(std::min<std::size_t>(source.size(), 2)));
    }
    (reseller ? resellers_ : accounts_).records.push_back(std::move(r));
  }

  std::vector<std::string> words_;
  report::ReportInfo info_;
  List accounts_, resellers_, none_;
};

/// Fails when the output holds a control character other than a line feed (for CSV the carriage
/// return before it, for TSV the tabs between fields), DEL, a C1 control, or, in a table, a
/// character that reorders a terminal's line; the escape sequences of the table's own colours
/// are allowed when `colour` is set.
enum class Separators { Table, Csv, Tsv };
inline void expect_no_controls(std::string_view out, bool colour, Separators kind) {
  const bool crlf = kind == Separators::Csv;
  expect(strict_utf8(out), "output is not UTF-8", out);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      const std::string_view rest = out.substr(i);
      const bool ours = rest.starts_with("\x1b[31m") || rest.starts_with("\x1b[33m") || rest.starts_with("\x1b[0m");
      expect(colour && ours, "an escape character reached the output", out.substr(i, 16));
      continue;
    }
    if (c == '\n' || (crlf && c == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) continue;
    if (c == '\t' && kind == Separators::Tsv) continue;
    expect(c >= 0x20 && c != 0x7f, "a control byte reached the output", out.substr(i, 16));
    if (c == 0xC2 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      expect(next < 0x80 || next > 0x9f, "a C1 control reached the output", out.substr(i, 16));
    }
    // A terminal line is reordered by these; a spreadsheet cell keeps them as they are.
    if (kind == Separators::Table && c == 0xE2 && i + 2 < out.size() &&
        static_cast<unsigned char>(out[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(out[i + 2]);
      expect(!(last >= 0xAA && last <= 0xAE) && last != 0xA8 && last != 0xA9, "a line-reordering character", out);
    }
  }
}

}  // namespace tessaro::fuzz
