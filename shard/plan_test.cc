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

// A stretch of code: a section and an address range in it.
struct Tbytes_of {
  std::string section;
  uint64_t from, to;
  bool operator==(const Tbytes_of&) const = default;
};

// What objdump disassembles for a shard: of each section it names, the part in [start, stop).
std::vector<Tbytes_of> shown_by(const Telf& elf, const Tshard& s) {
  std::vector<Tbytes_of> shown;
  for (const Telf_section& sec : elf.sections) {
    if (!is_code(sec) ||
        std::find(s.sections.begin(), s.sections.end(), sec.name) == s.sections.end())
      continue;
    const uint64_t from = std::max(sec.address, s.start.value_or(0));
    const uint64_t to = std::min(sec.address + sec.size, s.stop.value_or(UINT64_MAX));
    if (from < to) shown.push_back({sec.name, from, to});
  }
  return shown;
}

// Of what a shard shows, the part it keeps: everything, or from its cut on.
std::vector<Tbytes_of> kept_by(const std::vector<Tbytes_of>& shown, const Tcut& cut) {
  std::vector<Tbytes_of> kept = shown;
  while (!kept.empty()) {
    Tbytes_of& first = kept.front();
    if (cut.kind == Tcut::keep_all ||
        (cut.kind == Tcut::at_section && first.section == cut.section))
      break;
    if (cut.kind == Tcut::at_block && first.from <= cut.address && cut.address < first.to) {
      first.from = cut.address;
      break;
    }
    kept.erase(kept.begin());
  }
  return kept;
}

void append(std::vector<Tbytes_of>& to, const std::vector<Tbytes_of>& more) {
  for (const Tbytes_of& b : more) {
    if (!to.empty() && to.back().section == b.section && to.back().to == b.from) {
      to.back().to = b.to;
    } else {
      to.push_back(b);
    }
  }
}

// Checks that what the shards keep tiles the code once, in order, and that each shard shows
// nothing but its warm-up, kept by the shard before, and its own part.
void expect_tiling(const Telf& elf, const std::vector<Tshard>& shards, unsigned jobs) {
  ASSERT_GE(shards.size(), 2u);
  EXPECT_LE(std::count_if(shards.begin(), shards.end(),
                          [](const Tshard& s) { return s.bytes >= (16 << 10); }),
            jobs);
  EXPECT_EQ(shards[0].cut.kind, Tcut::keep_all);
  std::vector<Tbytes_of> tiled, kept_before;
  for (size_t i = 0; i < shards.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<Tbytes_of> shown = shown_by(elf, shards[i]);
    const std::vector<Tbytes_of> kept = kept_by(shown, shards[i].cut);
    ASSERT_FALSE(kept.empty());
    const size_t dropped = shown.size() - kept.size();  // sections shown before the kept part
    std::vector<Tbytes_of> warm_up(shown.begin(), shown.begin() + static_cast<long>(dropped));
    if (shown[dropped].from < kept.front().from) {
      warm_up.push_back({kept.front().section, shown[dropped].from, kept.front().from});
    }
    if (shards[i].cut.prefix) {
      // The first code section from its start, for bfd to read every unit, before whole
      // sections of the object's tail.
      ASSERT_EQ(warm_up.size(), 1u);
      EXPECT_EQ(warm_up[0].section, tiled.front().section);
      EXPECT_EQ(warm_up[0].from, tiled.front().from);
      EXPECT_TRUE(shards[i].stop);
      append(tiled, kept);
      kept_before = kept;
      continue;
    }
    EXPECT_EQ(!warm_up.empty(), shards[i].cut.warmed);
    for (const Tbytes_of& w : warm_up) {  // the warm-up lies in what the shard before kept
      EXPECT_TRUE(std::any_of(kept_before.begin(), kept_before.end(), [&](const Tbytes_of& k) {
        return k.section == w.section && k.from <= w.from && w.to <= k.to;
      }));
    }
    append(tiled, kept);
    kept_before = kept;
  }
  std::vector<Tbytes_of> code;
  uint64_t total = 0;
  for (const Telf_section& s : elf.sections) {
    if (is_code(s)) append(code, {{s.name, s.address, s.address + s.size}});
    if (is_code(s)) total += s.size;
  }
  EXPECT_TRUE(tiled == code);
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
    expect_tiling(c.elf, plan_shards(c.elf, {}, c.jobs, 16 << 10), c.jobs);
  }
}

TEST(ShardPlan, OneRunWhenSplittingCannotHelpOrCannotBeExact) {
  const Telf small = object_of({{".text", 20000}}, 100);
  EXPECT_TRUE(plan_shards(small, {}, 8, 16 << 10).empty());
  const Telf big = object_of({{".text", 1 << 20}}, 256);
  EXPECT_TRUE(plan_shards(big, {}, 1, 16 << 10).empty());
  Telf same_names = object_of({{".text", 1 << 20}, {".text", 1 << 20}}, 256);
  EXPECT_TRUE(plan_shards(same_names, {}, 8, 16 << 10).empty());  // -j would take both
  const Telf no_symbols = [] {
    Telf e = object_of({{".text", 1 << 20}}, 256);
    e.functions.clear();
    return e;
  }();
  EXPECT_TRUE(plan_shards(no_symbols, {}, 8, 16 << 10).empty());  // nowhere to cut
}

// The warm-up of a shard: where its objdump starts, as a code position.
Tposition warm_up_start(const Telf& elf, const Tshard& s) {
  uint32_t rank = 0;
  for (const Telf_section& sec : elf.sections) {
    if (!is_code(sec)) continue;
    if (sec.name == s.sections.front()) return {rank, s.start.value_or(sec.address)};
    ++rank;
  }
  return {};
}

TEST(ShardPlan, KeepsToTheHazards) {
  // A function symbol whose size spans the 3,000 functions after it, as one written in assembly
  // with a wrong .size: bfd's cache of it answers for all of them.
  Telf spanning = object_of({{".text", 1 << 20}}, 256);
  spanning.code_names = spanning.functions;
  for (Telf_symbol& f : spanning.code_names) f.size = f.address == 0x1000 ? 0x40000 : f.size;
  const Thazards from_symbols = find_hazards(spanning, nullptr);
  ASSERT_EQ(from_symbols.no_start.size(), 1u);

  Thazards function_spans;  // a function without a linkage name, hot early and cold late
  function_spans.no_start.push_back({{0, 0x20000}, {0, 0x90000}});
  Thazards crowded;  // crowded code, and a block start that makes bfd read every unit
  crowded.crowded.push_back({{0, 0x80000}, {0, 0x800ff}});
  crowded.reads_all_units.push_back({0, 0x70000});

  const Telf big = object_of({{".text", 1 << 20}}, 256);
  const struct {
    const char* name;
    const Telf& elf;
    const Thazards& hazards;
  } cases[] = {
      {"a spanning symbol", spanning, from_symbols},
      {"a function spanning", big, function_spans},
      {"crowded code", big, crowded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Tshard> shards = plan_shards(c.elf, c.hazards, 8, 16 << 10);
    expect_tiling(c.elf, shards, 8);
    for (size_t i = 1; i < shards.size(); ++i) {
      const Tposition warm = warm_up_start(c.elf, shards[i]);
      EXPECT_FALSE(start_forbidden(c.hazards, warm)) << warm.address;
      const uint64_t end = shards[i].stop.value_or(UINT64_MAX);
      if (!c.hazards.crowded.empty() && warm.address <= 0x800ff && 0x80000 < end) {
        EXPECT_LE(warm.address, 0x70000u);  // it reads every unit before the crowded code
      }
    }
  }
}

TEST(ShardPlan, PartsThatOneCommandShows) {
  const struct {
    const char* name;
    Telf elf;
    unsigned jobs;
    size_t most_shards;
  } cases[] = {
      // In a relocatable object every section starts at 0, so the range of a split section
      // would cut a section before it that serves as the warm-up.
      {"small, then big, relocatable", object_of({{".text.a", 30000}, {".text.b", 150000}}, 256), 4,
       4},
      {"small, then big, linked", object_of({{".text.a", 30000}, {".text.b", 150000}}, 256, false),
       4, 4},
      {"many small between big ones",
       [] {
         std::vector<std::pair<std::string, uint64_t>> code;
         for (int i = 0; i < 31; ++i) {
           code.emplace_back(".text.big" + std::to_string(i), 20000);
           code.emplace_back(".text.small" + std::to_string(i), 100);
         }
         return object_of(code, 100);
       }(),
       32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Tshard> shards = plan_shards(c.elf, {}, c.jobs, 16 << 10);
    expect_tiling(c.elf, shards, c.jobs);
    EXPECT_LE(shards.size(), c.most_shards);
  }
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
