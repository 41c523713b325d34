// The choices bfd makes among a unit's ranges and functions.
#include "lines/dwarf_units.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(AddRange, ExtendsATouchingRangeElseAddsAfterTheFirst) {
  std::vector<Taddress_range> list;
  EXPECT_FALSE(add_range(list, {5, 5}));  // empty: skipped, and not for the trie either
  EXPECT_TRUE(add_range(list, {0x100, 0x200}));
  EXPECT_TRUE(add_range(list, {0x400, 0x500}));
  EXPECT_TRUE(add_range(list, {0x600, 0x700}));
  EXPECT_TRUE(add_range(list, {0x200, 0x280}));  // extends the first
  EXPECT_TRUE(add_range(list, {0x300, 0x400}));  // extends the one at 0x400 downwards
  // New ranges go in after the first, so the first stays the function's "first range".
  EXPECT_EQ(list, (std::vector<Taddress_range>{{0x100, 0x280}, {0x600, 0x700}, {0x300, 0x500}}));
}

// bfd's choice by its own definition: the smallest range holding the address, of two of one
// length the function stored later.
int32_t best_by_definition(const std::vector<Tdwarf_function>& functions, uint64_t address) {
  int32_t best = -1;
  uint64_t best_length = ~uint64_t{0};
  for (size_t f = 0; f < functions.size(); ++f) {
    for (const Taddress_range& r : functions[f].ranges) {
      if (address < r.low || address >= r.high) continue;
      if (r.high - r.low <= best_length) {
        best = static_cast<int32_t>(f);
        best_length = r.high - r.low;
      }
    }
  }
  return best;
}

TEST(FunctionPieces, AnswerAsBfdsScanForEveryAddress) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Tdwarf_unit u;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int f = 0; f < count; ++f) {
      Tdwarf_function fn;
      const int ranges = static_cast<int>(random() % 3);  // some functions have none
      for (int r = 0; r < ranges; ++r) {
        const uint64_t low = random() % 64;
        fn.ranges.push_back({low, low + 1 + random() % 16});
      }
      u.functions.push_back(fn);
    }
    bool ties = false;
    u.pieces = function_pieces(u.functions, ties);
    size_t up = 0, anywhere = 0;  // hints: where the lookups in order and at random ended
    for (uint64_t a = 0; a < 96; ++a) {
      ASSERT_EQ(u.find_function(a), best_by_definition(u.functions, a)) << "address " << a;
      ASSERT_EQ(u.find_function(a, up), best_by_definition(u.functions, a)) << "address " << a;
      const uint64_t b = random() % 96;
      ASSERT_EQ(u.find_function(b, anywhere), best_by_definition(u.functions, b)) << "at " << b;
    }
  }
}

TEST(FunctionPieces, NestedInlinedCallWinsAndLaterOfEqualOnes) {
  Tdwarf_unit u;
  u.functions.resize(3);
  u.functions[0].ranges = {{0x10, 0x40}};  // the function
  u.functions[1].ranges = {{0x20, 0x28}};  // a call inlined into it
  u.functions[2].ranges = {{0x20, 0x28}};  // one of the same size, stored later
  u.functions[1].name = "first";
  u.functions[2].name = "second";
  bool ties = false;
  u.pieces = function_pieces(u.functions, ties);
  EXPECT_TRUE(ties);
  EXPECT_EQ(u.find_function(0x0f), -1);
  EXPECT_EQ(u.find_function(0x10), 0);
  EXPECT_EQ(u.find_function(0x20), 2);
  EXPECT_EQ(u.find_function(0x28), 0);
  EXPECT_EQ(u.find_function(0x40), -1);
  u.functions.pop_back();
  ties = false;
  u.pieces = function_pieces(u.functions, ties);
  EXPECT_FALSE(ties);
  // Three of one length, the two highest alike: the lowest still makes a tie, as a used heap
  // may put its record highest.
  u.functions.resize(3);
  u.functions[1].ranges = {{0x20, 0x28}};
  u.functions[2] = u.functions[1];
  u.functions[0].ranges = {{0x20, 0x28}};
  u.functions[0].name = "other";
  ties = false;
  u.pieces = function_pieces(u.functions, ties);
  EXPECT_TRUE(ties);
  u.functions[0].name = u.functions[1].name;  // all three alike
  ties = false;
  u.pieces = function_pieces(u.functions, ties);
  EXPECT_FALSE(ties);
}

}  // namespace
