// Smallest ranges: the ranges' ends sorted once, and the ranges open between two ends kept in
// order of length.
#include "io/smallest_ranges.h"

#include <algorithm>

Tsmallest_ranges::Tsmallest_ranges(const std::vector<Towned_range>& ranges) {
  edges_.reserve(2 * ranges.size());
  for (const Towned_range& r : ranges) {
    if (r.low >= r.high) continue;  // holds no address
    edges_.push_back({r.low, r.high - r.low, r.owner, true});
    edges_.push_back({r.high, r.high - r.low, r.owner, false});
  }
  // Within one address the order does not matter: a stop is taken only after all its edges.
  std::sort(edges_.begin(), edges_.end(),
            [](const Tedge& a, const Tedge& b) { return a.at < b.at; });
}

bool Tsmallest_ranges::next() {
  if (next_edge_ == edges_.size()) return false;
  at_ = edges_[next_edge_].at;
  for (; next_edge_ < edges_.size() && edges_[next_edge_].at == at_; ++next_edge_) {
    const Tedge& e = edges_[next_edge_];
    const std::pair<uint64_t, int32_t> key{e.length, -e.owner};
    if (e.opens) {
      open_.insert(key);
    } else {
      open_.erase(open_.find(key));  // opened at a lower address, so held
    }
  }
  return true;
}

int32_t Tsmallest_ranges::rival() const {
  int32_t highest = -1;
  for_each_rival([&](int32_t owner) {
    if (highest < 0) highest = owner;
  });
  return highest;
}
