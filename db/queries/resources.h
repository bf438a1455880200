// The seven QEX resources: one table that the statement builders, the row conversion and the
// report's record builder all read.
#pragma once

#include <array>
#include <string_view>

#include "db/queries/usage_record.h"

namespace tessaro::db {

struct Resource {
  std::string_view name;   // the --show column and the filter name
  std::string_view label;  // alias suffix: aCPU, mCPU, lCPU
  std::string_view usage_column;
  std::string_view limit_column;
  std::string_view fault_column;
  std::string_view fault_alias;
  double UsageRecord::*average;
  double UsageRecord::*maximum;
  double UsageRecord::*limit;
  double UsageRecord::*faults;
  double report_scale;  // memory is stored in 4096-byte pages and reported in bytes
};

/// In select-list order.
inline constexpr std::array<Resource, 7> kResources{{
    {"cpu", "CPU", "cpu", "cpu_limit", "cpu_fault", "CPUf", &UsageRecord::aCPU, &UsageRecord::mCPU,
     &UsageRecord::lCPU, &UsageRecord::CPUf, 1},
    {"ep", "EP", "mep", "mep_limit", "mep_fault", "EPf", &UsageRecord::aEP, &UsageRecord::mEP, &UsageRecord::lEP,
     &UsageRecord::EPf, 1},
    {"vmem", "VMem", "mem", "mem_limit", "mem_fault", "VMemF", &UsageRecord::aVMem, &UsageRecord::mVMem,
     &UsageRecord::lVMem, &UsageRecord::VMemF, 4096},
    {"pmem", "PMem", "memphy", "lmemphy", "memphy_fault", "PMemF", &UsageRecord::aPMem, &UsageRecord::mPMem,
     &UsageRecord::lPMem, &UsageRecord::PMemF, 4096},
    {"nproc", "Nproc", "nproc", "lnproc", "nproc_fault", "NprocF", &UsageRecord::aNproc, &UsageRecord::mNproc,
     &UsageRecord::lNproc, &UsageRecord::NprocF, 1},
    {"io", "IO", "io", "io_limit", "io_fault", "IOf", &UsageRecord::aIO, &UsageRecord::mIO, &UsageRecord::lIO,
     &UsageRecord::IOf, 1},
    {"iops", "IOPS", "iops", "liops", "iops_fault", "IOPSf", &UsageRecord::aIOPS, &UsageRecord::mIOPS,
     &UsageRecord::lIOPS, &UsageRecord::IOPSf, 1},
}};

/// The resource a name selects, compared without regard to ASCII case; null when unknown.
constexpr const Resource* find_resource(std::string_view name) {
  for (const auto& r : kResources) {
    if (r.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == r.name[i];
    }
    if (same) return &r;
  }
  return nullptr;
}

}  // namespace tessaro::db
