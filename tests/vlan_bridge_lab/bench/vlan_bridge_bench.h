// What the rows of the VLAN bridge benchmark measured, for its summary.
#pragma once

#include <vector>

namespace vbridgebench {

// Milliseconds per round, paired by round: ours and the bare loop; the
// first answer's arrival, and ours with the datagrams taken straight into
// the channel's processing (no listener poll).
struct FdbSteps {
  double answer = 0, firstOut = 0, learn = 0;
};
struct FdbRequestRow {
  std::vector<double> ours, bare, firstAnswer, direct;
  std::vector<FdbSteps> steps;
};
FdbRequestRow& FdbRequestResults();

}  // namespace vbridgebench
