// What an iperf3 run's JSON summary (`iperf3 -J`) gives the receiver.
#pragma once

#include <string>

namespace ozn::testing {

// Gbit/s of the receiver's sum, or -1 when the summary has none.
double IperfReceivedGbps(const std::string& json);

}  // namespace ozn::testing
