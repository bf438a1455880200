// The record lists of a report, made on demand from the merged rows and the reseller rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/posix.h"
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

/// A history's buckets. Given `spent` (over the QEX rows the merged rows point into, in their
/// order), the pages of the rows before a record the writer is done with go back to the system.
class BucketRecords final : public RecordList {
 public:
  BucketRecords(const std::vector<MergedRow>& rows, const RecordBuilder& builder, std::int64_t account,
                std::optional<core::SpentPages> spent = std::nullopt)
      : rows_(rows), builder_(builder), account_(account), spent_(spent) {}
  std::size_t size() const override { return rows_.size(); }
  void get(std::size_t i, Record& out) const override { builder_.bucket(rows_[i], account_, out); }
  void done_before(std::size_t i) const override {
    if (spent_ && i < rows_.size() && rows_[i].qex != nullptr) spent_->release_before(rows_[i].qex);
  }

 private:
  const std::vector<MergedRow>& rows_;
  const RecordBuilder& builder_;
  std::int64_t account_;
  mutable std::optional<core::SpentPages> spent_;
};

/// No records.
class NoRecords final : public RecordList {
 public:
  std::size_t size() const override { return 0; }
  void get(std::size_t, Record&) const override {}
};

}  // namespace tessaro::report
