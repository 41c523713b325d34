// Run sort: the order and the stability of std::stable_sort, on runs as line tables give them.
#include "io/run_sort.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct Tvalue {
  int key;
  int order;  // the place it came in, to see that equal keys keep it
  bool operator==(const Tvalue&) const = default;
};

TEST(RunSort, SortsAsAStableSortDoes) {
  std::mt19937 random(20261226);
  const auto by_key = [](const Tvalue& a, const Tvalue& b) { return a.key < b.key; };
  const struct {
    const char* name;
    size_t size;
    int keys;    // distinct keys: few make many ties
    size_t run;  // the length of ascending runs; 1 for none
  } cases[] = {
      {"empty", 0, 10, 1},
      {"one", 1, 10, 1},
      {"sorted", 1000, 1000, 1000},
      {"random with ties", 5000, 20, 1},
      {"three runs", 3000, 50, 1000},
      {"runs of ties", 4096, 8, 64},
      {"an odd number of runs", 7 * 333, 100, 333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Tvalue> values;
    for (size_t i = 0; i < c.size; ++i) {
      values.push_back({static_cast<int>(random() % c.keys), static_cast<int>(i)});
    }
    for (size_t at = 0; at < values.size(); at += c.run) {
      const auto end = values.begin() + static_cast<long>(std::min(values.size(), at + c.run));
      std::stable_sort(values.begin() + static_cast<long>(at), end, by_key);
    }
    std::vector<Tvalue> want = values;
    std::stable_sort(want.begin(), want.end(), by_key);
    sort_runs(values, by_key);
    EXPECT_EQ(values, want);
  }
}

}  // namespace
