// UsageRecord: one converted row of the summary or history statement.
#pragma once

#include <cstdint>

namespace tessaro::db {

/// The window (summary) or bucket (history), the account, and the aggregates: average,
/// maximum, limit and fault count per resource (CPU in units of its limit), then all faults.
struct UsageRecord {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t id = 0;
  double aCPU = 0, mCPU = 0, lCPU = 0, CPUf = 0;
  double aEP = 0, mEP = 0, lEP = 0, EPf = 0;
  double aVMem = 0, mVMem = 0, lVMem = 0, VMemF = 0;
  double aPMem = 0, mPMem = 0, lPMem = 0, PMemF = 0;
  double aNproc = 0, mNproc = 0, lNproc = 0, NprocF = 0;
  double aIO = 0, mIO = 0, lIO = 0, IOf = 0;
  double aIOPS = 0, mIOPS = 0, lIOPS = 0, IOPSf = 0;
  double anyF = 0;
};

}  // namespace tessaro::db
