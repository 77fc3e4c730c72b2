// Rows timed side by side with their peer: on a machine whose load drifts, a
// ratio is only fair between runs made together, so each pair runs the two
// in an order that alternates from one pair to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace gnl2bench {

// One pair, the peer first when `pair` is even; returns {own, peer}.
template <class Own, class Peer>
auto RunPaired(size_t pair, Own&& own, Peer&& peer) {
  if (pair % 2 == 0) {
    auto p = peer();
    auto o = own();
    return std::make_pair(o, p);
  }
  auto o = own();
  auto p = peer();
  return std::make_pair(o, p);
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace gnl2bench
