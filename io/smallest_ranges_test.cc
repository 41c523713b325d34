// The sweep's stops on small sets of ranges: where each starts and ends, the shortest range's
// owner, and an owner of one as short.
#include "io/smallest_ranges.h"

#include <gtest/gtest.h>

namespace {

// Runs the sweep over small range lists and records each stop as an address, the best owner and
// one rival, with -1 where there is none. The first test compares whole lists of stops, so a
// missing, extra or reordered stop fails as well as a wrong owner. The second halts at one address
// and collects the full set of rivals, which a Tstop has no room for.
struct Tstop {
  uint64_t at;
  int32_t best, rival;
  bool operator==(const Tstop&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Tstop's namespace. The
// switch back to decimal keeps an owner of -1 from printing as ffffffff.
std::ostream& operator<<(std::ostream& os, const Tstop& s) {
  return os << "{0x" << std::hex << s.at << std::dec << ", " << s.best << ", " << s.rival << "}";
}

TEST(SmallestRanges, StopsWithTheShortestAndItsRival) {
  const struct {
    const char* name;
    std::vector<Towned_range> ranges;
    std::vector<Tstop> stops;
  } cases[] = {
      {"none", {}, {}},
      {"empty and reversed ranges hold nothing", {{5, 5, 0}, {9, 3, 1}}, {}},
      {"a nested range wins inside it",
       {{0x10, 0x40, 0}, {0x20, 0x28, 1}},
       {{0x10, 0, -1}, {0x20, 1, -1}, {0x28, 0, -1}, {0x40, -1, -1}}},
      {"of two of one length the later owner, the other its rival",
       {{0x10, 0x40, 0}, {0x20, 0x28, 1}, {0x20, 0x28, 2}},
       {{0x10, 0, -1}, {0x20, 2, 1}, {0x28, 0, -1}, {0x40, -1, -1}}},
      {"a rival behind the best owner's second range of that length",
       {{0x20, 0x28, 1}, {0x20, 0x28, 2}, {0x20, 0x28, 2}},
       {{0x20, 2, 1}, {0x28, -1, -1}}},
      {"of three of one length the rival is the next highest owner",
       {{0x20, 0x28, 1}, {0x20, 0x28, 5}, {0x20, 0x28, 2}},
       {{0x20, 5, 2}, {0x28, -1, -1}}},
      {"one owner's two ranges are no rivals",
       {{0, 8, 3}, {4, 12, 3}},
       {{0, 3, -1}, {4, 3, -1}, {8, 3, -1}, {12, -1, -1}}},
      {"ranges that touch: one ends where the next starts",
       {{0, 4, 0}, {4, 8, 1}},
       {{0, 0, -1}, {4, 1, -1}, {8, -1, -1}}},
      {"listed out of order",
       {{0x30, 0x38, 1}, {0x00, 0x10, 2}},
       {{0x00, 2, -1}, {0x10, -1, -1}, {0x30, 1, -1}, {0x38, -1, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tsmallest_ranges sweep(c.ranges);
    std::vector<Tstop> stops;
    while (sweep.next()) stops.push_back({sweep.at(), sweep.best(), sweep.rival()});
    EXPECT_EQ(stops, c.stops);
  }
}

TEST(SmallestRanges, EveryRivalOfTheBestLength) {
  // Owner 5 twice, 2 and 1 as short, 7 longer.
  Tsmallest_ranges sweep(
      {{0x20, 0x28, 1}, {0x20, 0x28, 5}, {0x20, 0x28, 2}, {0x20, 0x28, 5}, {0x10, 0x30, 7}});
  ASSERT_TRUE(sweep.next());  // 0x10: owner 7 alone
  ASSERT_TRUE(sweep.next());
  // Four ranges start at 0x20, yet they make one stop.
  ASSERT_EQ(sweep.at(), 0x20u);
  std::vector<int32_t> rivals;
  sweep.for_each_rival([&](int32_t owner) { rivals.push_back(owner); });
  // Owner 5 is the best, so its second range does not list it here; 7 also covers 0x20 but is 0x20
  // long against 8.
  EXPECT_EQ(rivals, (std::vector<int32_t>{2, 1}));
}

}  // namespace
