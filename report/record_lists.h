// The record lists of a report, made on demand from the merged rows and the reseller rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "report/records.h"
#include "report/report.h"

namespace tessaro::report {

/// A summary's accounts, the first `limit` of them (0: all).
class AccountRecords final : public RecordList {
 public:
  AccountRecords(const std::vector<MergedRow>& rows, const RecordBuilder& builder, std::uint32_t limit)
      : rows_(rows), builder_(builder), size_(limit == 0 ? rows.size() : std::min<std::size_t>(limit, rows.size())) {}
  std::size_t size() const override { return size_; }
  void get(std::size_t i, Record& out) const override { builder_.summary(rows_[i], out); }

 private:
  const std::vector<MergedRow>& rows_;
  const RecordBuilder& builder_;
  std::size_t size_;
};

/// A summary's reseller containers.
class ResellerRecords final : public RecordList {
 public:
  ResellerRecords(const std::vector<db::UsageRecord>& rows, const RecordBuilder& builder)
      : rows_(rows), builder_(builder) {}
  std::size_t size() const override { return rows_.size(); }
  void get(std::size_t i, Record& out) const override { builder_.reseller(rows_[i], out); }

 private:
  const std::vector<db::UsageRecord>& rows_;
  const RecordBuilder& builder_;
};

/// A history's buckets.
class BucketRecords final : public RecordList {
 public:
  BucketRecords(const std::vector<MergedRow>& rows, const RecordBuilder& builder, std::int64_t account)
      : rows_(rows), builder_(builder), account_(account) {}
  std::size_t size() const override { return rows_.size(); }
  void get(std::size_t i, Record& out) const override { builder_.bucket(rows_[i], account_, out); }

 private:
  const std::vector<MergedRow>& rows_;
  const RecordBuilder& builder_;
  std::int64_t account_;
};

/// No records.
class NoRecords final : public RecordList {
 public:
  std::size_t size() const override { return 0; }
  void get(std::size_t, Record&) const override {}
};

}  // namespace tessaro::report
