// The JSON document from a report's records: keys escaped once, records written straight into
// the output buffer, which is sized once for the whole document.
#include "report/json/json_report.h"

#include "core/posix.h"

namespace tessaro::report {
namespace {

// The keys inside every column object, escaped once.
const JsonKey kQexKey("qex");
const JsonKey kMysqlKey(db::kMysqlColumn);

void write_number(JsonWriter& w, const Number& n) {
  if (n.integer) {
    w.value(n.whole);
  } else {
    w.value_float(n.real);
  }
}

// The top-level object: result and timestamp first, the brell fields last.
class DocumentWriter {
 public:
  DocumentWriter(std::string_view result, std::int64_t timestamp, std::size_t expected_bytes = 0) : w_(out_) {
    out_.reserve(expected_bytes + 256);
    core::advise_huge_pages(out_.data(), out_.capacity());
    w_.begin_object();
    w_.key("result");
    w_.value(result);
    w_.key("timestamp");
    w_.value(timestamp);
  }

  void list(std::string_view key, const RecordList& records, const JsonRecordWriter& writer, Record& scratch) {
    w_.key(key);
    w_.begin_array();
    for (std::size_t i = 0; i < records.size(); ++i) {
      records.get(i, scratch);
      records.done_before(i);
      writer.write(w_, scratch);
    }
    w_.end_array();
  }

  void window(std::int64_t from, std::int64_t to) {
    w_.key("window");
    w_.begin_object();
    w_.key("from");
    w_.value(from);
    w_.key("to");
    w_.value(to);
    w_.end_object();
  }

  // A fleet document ends with its lists: brell's status is one host's.
  std::string finish() {
    w_.end_object();
    return std::move(out_);
  }

  std::string finish(const plugins::BrellStatus& brell, const std::optional<CursorWindow>& cursor = std::nullopt) {
    w_.key("mySqlBrell");
    w_.value(brell.status);
    if (brell.message) {
      w_.key("warning");
      w_.value(*brell.message);
    }
    if (brell.context) {
      w_.key("context");
      w_.begin_object();
      for (const auto& [k, v] : *brell.context) {  // std::map: ascending byte order
        w_.key(k);
        w_.value(v);
      }
      w_.end_object();
    }
    if (cursor) {  // only with --since-cursor: the panels' documents never hold it
      w_.key("cursor");
      w_.begin_object();
      w_.key("from");
      w_.value(cursor->from);
      w_.key("to");
      w_.value(cursor->to);
      w_.end_object();
    }
    w_.end_object();
    return std::move(out_);
  }

 private:
  std::string out_;
  JsonWriter w_;
};

}  // namespace

JsonRecordWriter::JsonRecordWriter(const ColumnSet& columns) : columns_(columns) {
  keys_.reserve(columns.columns.size());
  for (const auto& c : columns.columns) keys_.emplace_back(c.name);
}

std::size_t JsonRecordWriter::record_size_hint() const {
  // Identity keys and names, then per column three objects of at most ~40 bytes each.
  return 160 + columns_.columns.size() * 3 * 48;
}

void JsonRecordWriter::write_faults(JsonWriter& w, const Record& r) const {
  if (!columns_.faults) return;
  w.key("faults");
  w.begin_object();
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (!columns_.columns[i].qex) continue;
    w.key(keys_[i]);
    w.begin_object();
    w.key(kQexKey);
    w.value(r.figures[i].faults);
    w.end_object();
  }
  w.end_object();
}

void JsonRecordWriter::write_streak(JsonWriter& w, const Record& r) {
  if (!r.streak) return;  // only in a streak report: the panels' documents never hold it
  w.key("streak");
  w.begin_object();
  w.key("buckets");
  w.value(r.streak->buckets);
  w.key("first");
  w.value(r.streak->first);
  w.key("last");
  w.value(r.streak->last);
  w.end_object();
}

void JsonRecordWriter::write_figure_map(JsonWriter& w, FigureMap map, const Record& r) const {
  const bool usage = map == FigureMap::Usage;
  w.key(usage ? "usage" : "limits");
  w.begin_object();
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const ReportColumn& c = columns_.columns[i];
    if (!r.shows(c)) continue;
    const ColumnFigures& f = r.figures[i];
    w.key(keys_[i]);
    w.begin_object();
    if (r.shows_mysql(c)) {
      w.key(kMysqlKey);
      if (usage) {
        write_number(w, f.mysql_usage);
      } else {
        w.value(f.mysql_limit);
      }
    }
    if (r.shows_qex(c)) {
      w.key(kQexKey);
      write_number(w, usage ? f.usage : f.limit);
    }
    w.end_object();
  }
  w.end_object();
}

void JsonRecordWriter::write(JsonWriter& w, const Record& r) const {
  w.begin_object();
  switch (r.kind) {
    case RecordKind::Account:
    case RecordKind::FleetAccount:
      w.key("domain");
      w.value(r.domain);
      write_faults(w, r);
      w.key("id");
      w.value(r.id);
      write_figure_map(w, FigureMap::Limits, r);
      w.key("reseller");
      w.value(r.reseller);
      if (r.kind == RecordKind::FleetAccount) {
        w.key("server");
        w.value(r.server);
      }
      write_streak(w, r);
      write_figure_map(w, FigureMap::Usage, r);
      w.key("username");
      w.value(r.username);
      break;
    case RecordKind::Server:
      w.key("accounts");
      w.value(r.counts.accounts);
      write_faults(w, r);
      w.key("faulty");
      w.value(r.counts.faulty);
      write_figure_map(w, FigureMap::Limits, r);
      w.key("local");
      w.value_bool(r.counts.local);
      w.key("near_limit");
      w.value(r.counts.near_limit);
      w.key("newest");
      w.value(r.counts.newest);
      w.key("server");
      w.value(r.server);
      w.key("stopped");
      w.value_bool(r.counts.stopped);
      write_figure_map(w, FigureMap::Usage, r);
      break;
    case RecordKind::Reseller:
      write_faults(w, r);
      w.key("id");
      w.value(r.id);
      write_figure_map(w, FigureMap::Limits, r);
      w.key("name");
      w.value(r.name);
      write_streak(w, r);
      write_figure_map(w, FigureMap::Usage, r);
      break;
    case RecordKind::Bucket:
      write_faults(w, r);
      w.key("from");
      w.value(r.from);
      write_figure_map(w, FigureMap::Limits, r);
      w.key("to");
      w.value(r.to);
      write_figure_map(w, FigureMap::Usage, r);
      break;
  }
  w.end_object();
}

std::string json_document(const Report& report) {
  const JsonRecordWriter writer(report.info.columns);
  const std::size_t count = report.records.size() + report.resellers.size();
  DocumentWriter doc("success", report.info.timestamp, count * writer.record_size_hint());
  Record scratch;
  if (report.info.kind == ReportKind::History) {
    doc.list("user", report.records, writer, scratch);
  } else {
    doc.list("users", report.records, writer, scratch);
    doc.list("resellers", report.resellers, writer, scratch);
  }
  return doc.finish(report.info.brell, report.info.cursor);
}

std::string fleet_document(const FleetReport& report) {
  const JsonRecordWriter writer(report.info.columns);
  const std::size_t count = report.servers.size() + report.accounts.size();
  DocumentWriter doc("success", report.info.timestamp, count * writer.record_size_hint());
  doc.window(report.info.from, report.info.to);
  Record scratch;
  doc.list("servers", report.servers, writer, scratch);
  doc.list("users", report.accounts, writer, scratch);
  return doc.finish();
}

std::string plain_document(std::string_view result, std::int64_t timestamp, const plugins::BrellStatus& brell) {
  return DocumentWriter(result, timestamp).finish(brell);
}

}  // namespace tessaro::report
