// The unit trie's splits, merges and lost byte, as bfd 2.40's trie has them.
#include "lines/unit_trie.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::set<uint32_t> units_at(const Tunit_trie& t, uint64_t address) {
  std::set<uint32_t> units;
  const std::vector<Ttrie_range>* leaf = t.leaf_for(address);
  if (leaf == nullptr) return units;
  for (const Ttrie_range& r : *leaf) {
    if (address >= r.low && address < r.high) units.insert(r.unit);
  }
  return units;
}

// Sixteen units cover the 256 bytes at 0x1000 in 16-byte ranges.
Tunit_trie crowded_block() {
  Tunit_trie t;
  for (uint32_t i = 0; i < 16; ++i) t.insert(i, 0x1000 + 16 * i, 0x1000 + 16 * (i + 1));
  return t;
}

TEST(UnitTrie, SplitBottomBucketLosesItsLastByte) {
  Tunit_trie t = crowded_block();
  EXPECT_EQ(units_at(t, 0x10ff), std::set<uint32_t>{15});
  const std::vector<Ttrie_range>* before = t.leaf_for(0x10ff);
  // A seventeenth range in the block splits the leaves down to one byte a child; the range
  // that runs to the block's end misses the last child.
  t.insert(16, 0x1000, 0x1001);
  EXPECT_EQ(units_at(t, 0x10fe), std::set<uint32_t>{15});
  EXPECT_EQ(units_at(t, 0x10ff), std::set<uint32_t>{});
  EXPECT_EQ(units_at(t, 0x1000), (std::set<uint32_t>{0, 16}));
  // The leaf replaced by the split stays as it was, as bfd's does for a walk over it.
  EXPECT_EQ(before->size(), 16u);
}

TEST(UnitTrie, RangesOfOneUnitMergeWhenTheyTouch) {
  Tunit_trie t;
  t.insert(1, 0x100, 0x200);
  t.insert(1, 0x200, 0x300);  // touches: one range
  t.insert(2, 0x300, 0x400);  // another unit: a range of its own
  const std::vector<Ttrie_range>* leaf = t.leaf_for(0x250);
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(leaf->size(), 2u);
  EXPECT_EQ((*leaf)[0].low, 0x100u);
  EXPECT_EQ((*leaf)[0].high, 0x300u);
  EXPECT_EQ(units_at(t, 0x2ff), std::set<uint32_t>{1});
}

TEST(UnitTrie, FullBottomLeafGrows) {
  // Seventy units over the same byte: no split can part them, so the bottom leaf grows (and,
  // that large, finds a unit's range by its index).
  Tunit_trie t;
  for (uint32_t i = 0; i < 70; ++i) t.insert(i, 0x5000, 0x5001);
  EXPECT_EQ(units_at(t, 0x5000).size(), 70u);
  EXPECT_TRUE(units_at(t, 0x5001).empty());
  t.insert(5, 0x5000, 0x5001);  // unit 5's range again: merged into it
  t.insert(70, 0x5000, 0x5001);
  EXPECT_EQ(t.leaf_for(0x5000)->size(), 71u);
  EXPECT_EQ(units_at(t, 0x5000).size(), 71u);
}

}  // namespace
