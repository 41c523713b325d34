// Shard plan: every byte of code in exactly one shard, in file order, each warm-up the block or
// section just before the shard's own part.
#include "shard/plan.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// An object of code sections with function symbols every `step` bytes, and a data section.
Telf object_of(const std::vector<std::pair<std::string, uint64_t>>& code, uint64_t step,
               bool relocatable = true) {
  Telf elf;
  elf.relocatable = relocatable;
  uint32_t index = 1;
  uint64_t address = relocatable ? 0 : 0x1000;
  for (const auto& [name, size] : code) {
    elf.sections.push_back({name, index, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, address, size});
    for (uint64_t at = 0; at < size; at += step)
      elf.functions.push_back({index, address + at, step});
    ++index;
    if (!relocatable) address += size;
  }
  elf.sections.push_back({".data", index, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0, 4096});
  return elf;
}

uint64_t address_of(const Telf& elf, const std::string& name) {
  for (const Telf_section& s : elf.sections) {
    if (s.name == name) return s.address;
  }
  return 0;
}

// Checks that the shards' own parts tile the code in order: whole sections, or ranges of one
// section from its start to its end, and that each warm-up comes just before its shard.
void expect_tiling(const Telf& elf, const std::vector<Tshard>& shards, unsigned jobs) {
  ASSERT_GE(shards.size(), 2u);
  // At most one large shard a job; a small section after a split one may add a short run.
  EXPECT_LE(std::count_if(shards.begin(), shards.end(),
                          [](const Tshard& s) { return s.bytes >= (16 << 10); }),
            jobs);
  EXPECT_EQ(shards[0].cut.kind, Tcut::keep_all);
  std::vector<std::string> order;  // code sections as the shards' own parts meet them
  uint64_t range_end = 0;          // where the part of the range before ended
  std::string range_section;
  for (size_t i = 0; i < shards.size(); ++i) {
    SCOPED_TRACE(i);
    const Tshard& s = shards[i];
    std::vector<std::string> own = s.sections;
    if (s.cut.warmed && s.cut.kind == Tcut::at_section) own.erase(own.begin());
    if (i > 0 && s.cut.kind == Tcut::at_section) {
      EXPECT_EQ(s.cut.section, own.front());
    }
    if (s.cut.kind == Tcut::at_block) {
      ASSERT_EQ(own.size(), 1u);
      EXPECT_EQ(own[0], range_section);
      EXPECT_EQ(s.cut.address, range_end);
      ASSERT_TRUE(s.start);
      EXPECT_LT(*s.start, s.cut.address);  // the block before, as the warm-up
      EXPECT_EQ(shards[i - 1].cut.tail_from_block, s.start);
    } else {
      for (const std::string& name : own) order.push_back(name);
      if (s.cut.warmed) {
        EXPECT_EQ(shards[i - 1].cut.tail_from_section, s.sections.front());
      }
    }
    range_section = own.back();
    range_end = s.stop.value_or(0);
    if (s.stop) {
      ASSERT_EQ(own.size(), 1u);
      EXPECT_GT(*s.stop, s.start.value_or(address_of(elf, own[0])));
    }
  }
  std::vector<std::string> code;
  uint64_t total = 0;
  for (const Telf_section& s : elf.sections) {
    if (is_code(s)) code.push_back(s.name);
    if (is_code(s)) total += s.size;
  }
  EXPECT_EQ(order, code);
  for (const Tshard& s : shards) EXPECT_LT(s.bytes, total / 4 * 3);  // the work is shared
}

TEST(ShardPlan, TilesTheCodeInFileOrder) {
  const struct {
    const char* name;
    Telf elf;
    unsigned jobs;
  } cases[] = {
      {"one big section", object_of({{".text", 1 << 20}}, 256), 8},
      {"one big section, linked", object_of({{".text", 1 << 20}}, 256, false), 8},
      {"big, then many small",
       object_of({{".text", 600000},
                  {".text.a", 3000},
                  {".text.b", 40000},
                  {".text.c", 500},
                  {".text.d", 90000},
                  {".text.unlikely", 2000}},
                 128),
       6},
      {"many small, then big",
       object_of({{".init", 64}, {".plt", 256}, {".text", 400000}, {".fini", 16}}, 64, false), 5},
      {"more jobs than functions", object_of({{".text", 100000}}, 25000), 32},
      {"two jobs, a small section last",
       object_of({{".text", 800000}, {".text.unlikely", 400}}, 256), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_tiling(c.elf, plan_shards(c.elf, c.jobs, 16 << 10), c.jobs);
  }
}

TEST(ShardPlan, OneRunWhenSplittingCannotHelpOrCannotBeExact) {
  const Telf small = object_of({{".text", 20000}}, 100);
  EXPECT_TRUE(plan_shards(small, 8, 16 << 10).empty());
  const Telf big = object_of({{".text", 1 << 20}}, 256);
  EXPECT_TRUE(plan_shards(big, 1, 16 << 10).empty());
  Telf same_names = object_of({{".text", 1 << 20}, {".text", 1 << 20}}, 256);
  EXPECT_TRUE(plan_shards(same_names, 8, 16 << 10).empty());  // -j would take both
  const Telf no_symbols = [] {
    Telf e = object_of({{".text", 1 << 20}}, 256);
    e.functions.clear();
    return e;
  }();
  EXPECT_TRUE(plan_shards(no_symbols, 8, 16 << 10).empty());  // nowhere to cut
}

TEST(ShardPlan, SectionsKeptWholeStayInTheFirstShard) {
  Telf elf = object_of(
      {{".text", 800000}, {".text.x", 4000}, {".text.y", 4000}, {".text.z", 400000}}, 128);
  elf.file_symbols = 2;
  elf.sections[2].flags |= SHF_GROUP;  // .text.y, in a COMDAT group
  ASSERT_EQ(sections_kept_whole(elf), 3u);
  const std::vector<Tshard> shards = plan_shards(elf, 8, 16 << 10, sections_kept_whole(elf));
  ASSERT_GE(shards.size(), 2u);
  EXPECT_EQ(shards[0].sections, (std::vector<std::string>{".text", ".text.x", ".text.y"}));
  EXPECT_FALSE(shards[0].stop);
  elf.file_symbols = 1;  // one object's groups are described once
  EXPECT_EQ(sections_kept_whole(elf), 0u);
}

TEST(ShardPlan, ObjdumpWords) {
  Tshard s;
  s.sections = {".text.a", "-odd"};
  EXPECT_EQ(objdump_words(s, "x.o"),
            (std::vector<std::string>{"-drl", "-j", ".text.a", "-j", "-odd", "--", "x.o"}));
  s.sections = {".text"};
  s.start = 0x40;
  s.stop = 0x1a0;
  EXPECT_EQ(objdump_words(s, "-x.o"),
            (std::vector<std::string>{"-drl", "-j", ".text", "--start-address=0x40",
                                      "--stop-address=0x1a0", "--", "-x.o"}));
  EXPECT_EQ(
      objdump_words(s, "x.o", {"-C", "-M", "intel"}),
      (std::vector<std::string>{"-drl", "-C", "-M", "intel", "-j", ".text", "--start-address=0x40",
                                "--stop-address=0x1a0", "--", "x.o"}));
}

}  // namespace
