// The report statements' HAVING clause on finished figures, as the engine evaluates it: the
// usage conditions OR-ed, the fault conditions OR-ed, both groups AND-ed; the thresholds read as
// the engine reads the statement's literals.
#pragma once

#include <cstddef>
#include <vector>

#include "db/engine/sqlite_backend.h"
#include "db/queries/evaluation.h"
#include "db/queries/group_figures.h"
#include "db/queries/statement.h"

namespace tessaro::db {

class Having {
 public:
  /// The conditions of `p`'s filters.
  static InProcess<Having> make(SqliteBackend& db, const QueryParams& p);

  bool empty() const { return usage_.empty() && faults_.empty(); }
  /// Whether a group of these figures passes.
  bool keeps(const GroupFigures& g) const;

 private:
  static constexpr std::size_t kAny = kResourceCount;
  std::vector<std::size_t> usage_;
  std::vector<std::size_t> faults_;
  SqlNumber ratio_;
  SqlNumber threshold_;
};

}  // namespace tessaro::db
