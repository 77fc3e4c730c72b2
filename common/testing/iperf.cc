/*
 * Finds the receiver's rate by text search, taking the first "bits_per_second": after
 * "sum_received" and dividing by 1e9.
 */
#include "common/testing/iperf.h"

#include <cstdlib>

namespace ozn::testing {

double IperfReceivedGbps(const std::string& json) {
  size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return -1;
  const std::string key = "\"bits_per_second\":";
  at = json.find(key, at);
  return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + key.size(), nullptr) / 1e9;
}

}  // namespace ozn::testing
