// Smallest ranges: of many owners' address ranges, the shortest that holds each address, as bfd
// chooses the function that names an address (the smallest range holding it; of equal ones, the
// function whose record lies higher in memory, which in a fresh heap is the later one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

// [low, high) of one owner; an empty or reversed range holds no address.
struct Towned_range {
  uint64_t low = 0, high = 0;
  int32_t owner = 0;
};

// A sweep from the lowest address up, stopping wherever a range starts or ends. Between one stop
// and the next the same ranges hold every address, so the answers at a stop hold up to the next.
class Tsmallest_ranges {
 public:
  explicit Tsmallest_ranges(const std::vector<Towned_range>& ranges);

  // Moves to the next stop; false past the last one.
  bool next();
  uint64_t at() const { return at_; }
  // The owner of the shortest range holding the bytes from at() on, of equal ones the highest
  // owner; -1 where no range holds them.
  int32_t best() const { return open_.empty() ? -1 : -open_.begin()->second; }
  // The highest owner but best()'s whose range there is as short as best()'s: where bfd's choice
  // rests on more than the lengths. -1: none.
  int32_t rival() const;
  // Calls visit(owner) for every owner but best()'s whose range there is as short as best()'s,
  // highest first: in a heap used before, any of them may be bfd's choice.
  template <class Tvisit>
  void for_each_rival(Tvisit visit) const {
    if (open_.empty()) return;
    const std::pair<uint64_t, int32_t> first = *open_.begin();
    // Past the best owner's ranges of that length, which sort together.
    for (auto it = open_.upper_bound(first); it != open_.end() && it->first == first.first; ++it) {
      visit(-it->second);
    }
  }

 private:
  struct Tedge {
    uint64_t at;
    uint64_t length;
    int32_t owner;
    bool opens;
  };
  std::vector<Tedge> edges_;  // by address
  size_t next_edge_ = 0;
  uint64_t at_ = 0;
  std::multiset<std::pair<uint64_t, int32_t>> open_;  // (length, -owner): the best first
};
