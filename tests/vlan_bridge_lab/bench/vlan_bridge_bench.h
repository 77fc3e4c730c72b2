// What the rows of the VLAN bridge benchmark measured, for its summary.
#pragma once

#include <vector>

namespace vbridgebench {

// Milliseconds per round, paired by round: ours and the bare loop.
struct FdbRequestRow {
  std::vector<double> ours, bare, firstAnswer;
};
FdbRequestRow& FdbRequestResults();

}  // namespace vbridgebench
