#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmaro::bench {

// The p-quantile (0..1) of `v` by the nearest rank; 0 for no samples.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace velmaro::bench
