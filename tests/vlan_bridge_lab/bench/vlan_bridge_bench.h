// What the rows of the VLAN bridge benchmark measured, for its summary.
#pragma once

#include <vector>

namespace vbridgebench {

// Milliseconds per round, paired by round: ours and the bare loop; the
// first answer's arrival, and ours with the datagrams taken straight into
// the channel's processing (no listener poll).
struct FdbRequestRow {
  std::vector<double> ours, bare, firstAnswer, direct;
};
FdbRequestRow& FdbRequestResults();

}  // namespace vbridgebench
