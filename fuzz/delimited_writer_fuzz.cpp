// Fuzz target: the CSV and TSV writers. Every row must read back (RFC 4180 for CSV, tab-separated
// lines for TSV) with the header's number of fields, text fields must come back as the writer's
// cleaning of the input (an apostrophe before a formula), figures as the JSON document's
// numbers, and no control character of the input may reach the output.
#include "fuzz/report_input.h"
#include "report/delimited/delimited.h"
#include "report/json/json_writer.h"
#include "report/safe_text.h"

namespace tessaro::fuzz {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A strict RFC 4180 reader: CR LF after every record, quotes only around a whole field.
Rows read_csv(std::string_view text) {
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  std::size_t i = 0;
  while (i < text.size()) {
    // A quote counts as an opening quote only at the start of a field; in the unquoted branch
    // below it is a finding.
    if (text[i] == '"') {
      // A doubled quote stands for one, so "a""b" reads as a"b. The loop leaves i just past the
      // closing quote, where a comma or CR LF must follow.
      for (++i;; ++i) {
        expect(i < text.size(), "an unterminated quoted field", text);
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        field += text[i];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r') {
        expect(text[i] != '"' && text[i] != '\n', "a quote or line feed inside an unquoted field", text);
        field += text[i++];
      }
    }
    expect(i < text.size(), "a record without its CR LF", text);
    row.push_back(std::move(field));
    // A moved-from string has no guaranteed content, so it is cleared before the next field is
    // appended to it.
    field.clear();
    if (text[i] == ',') {
      ++i;
      continue;
    }
    // The length check above makes i a valid start, and substr stops at the end of the text, so a
    // lone final CR compares unequal instead of being read past.
    expect(text.substr(i, 2) == "\r\n", "a record not ended by CR LF", text.substr(i, 8));
    i += 2;
    rows.push_back(std::move(row));
    row.clear();
  }
  return rows;
}

// There is no quoting here: a tab or line feed that leaked from a value shows up as an extra field
// or row, which the counts in check catch.
Rows read_tsv(std::string_view text) {
  Rows rows;
  while (!text.empty()) {
    const auto end = text.find('\n');
    expect(end != std::string_view::npos, "a line without its line feed", text);
    std::vector<std::string> row;
    for (std::string_view line = text.substr(0, end);;) {
      // Without a further tab, substr takes the rest of the line, so an empty line gives one empty
      // field and a trailing tab gives a last empty one.
      const auto tab = line.find('\t');
      row.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    rows.push_back(std::move(row));
    text.remove_prefix(end + 1);
  }
  return rows;
}

std::string as_written(std::string_view text) {
  std::string clean = report::field_text(text);
  // The first character is tested after cleaning, since that is what a spreadsheet would see:
  // "=1+1" becomes "'=1+1".
  if (!clean.empty() && std::string_view("=+-@").find(clean[0]) != std::string_view::npos) clean.insert(0, "'");
  return clean;
}

// Figures are compared as text, so a different spelling of the same value is a finding too.
std::string json_number(const report::Number& n) {
  std::string s;
  if (n.integer) return std::to_string(n.whole);
  report::append_json_double(s, n.real);
  return s;
}

void check(const FuzzReport& input, report::Delimiter delimiter) {
  const std::string out = report::delimited_text(input.report(), {delimiter});
  const bool csv = delimiter == report::Delimiter::Comma;
  expect_no_controls(out, false, csv ? Separators::Csv : Separators::Tsv);
  const Rows rows = csv ? read_csv(out) : read_tsv(out);
  const auto header = report::delimited_header(input.info());
  const report::Report r = input.report();
  // The count is at least 1, so this also guarantees the header row that rows[0] reads below.
  expect(rows.size() == 1 + r.records.size() + r.resellers.size(), "rows lost or added", out);
  for (const auto& row : rows) expect(row.size() == header.size(), "a row with another number of fields", out);
  for (std::size_t i = 0; i < header.size(); ++i)
    expect(rows[0][i] == as_written(header[i]), "a header name reads back differently", rows[0][i]);
  report::Record rec;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    // Records come first, then resellers, after the header. With 3 records and 2 resellers, rows 1
    // to 3 are records 0 to 2, and row 4 is reseller 4 - 1 - 3 = 0.
    const bool reseller_list = k > r.records.size();
    (reseller_list ? r.resellers : r.records).get(reseller_list ? k - 1 - r.records.size() : k - 1, rec);
    const auto& row = rows[k];
    // Index of the next field to compare: the time is field 0 in a history and field 5 in a
    // summary.
    std::size_t at = 0;
    if (input.info().kind == report::ReportKind::Summary) {
      const bool reseller = rec.kind == report::RecordKind::Reseller;
      expect(row[2] == as_written(reseller ? rec.name : rec.username), "a name reads back differently", row[2]);
      at = 5;
    }
    expect(row[at] == std::to_string(rec.from), "a time reads back differently", row[at]);
    // Steps over the time and three fields that are not compared, so the figures start at 4 or 9.
    at += 4;
    for (const auto& shown : input.info().columns.request_order) {
      const auto& f = rec.figures[shown.column];
      // A MySQL entry takes two fields and any other three, so at must advance by the matching
      // amount or later columns are misread. Both fields are empty, not 0, when the record shows
      // no MySQL figures.
      if (shown.mysql_figures) {
        const bool has = rec.shows_mysql(input.info().columns.columns[shown.column]);
        expect(row[at++] == (has ? json_number(f.mysql_usage) : ""), "a MySQL usage reads back differently");
        expect(row[at++] == (has ? std::to_string(f.mysql_limit) : ""), "a MySQL limit reads back differently");
        continue;
      }
      expect(row[at] == json_number(f.usage), "a usage reads back differently", row[at]);
      expect(row[at + 1] == json_number(f.limit), "a limit reads back differently", row[at + 1]);
      expect(row[at + 2] == std::to_string(f.faults), "a fault count reads back differently", row[at + 2]);
      at += 3;
    }
  }
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  const fuzz::FuzzReport input(fuzz::as_text(data, size));
  fuzz::check(input, report::Delimiter::Comma);
  fuzz::check(input, report::Delimiter::Tab);
  return 0;
}
