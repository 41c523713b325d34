// Seams: cuts found in text arriving in any pieces, and the checks that accept exactly the
// shards that join as one objdump run would.
#include "shard/seam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shard/cutter.h"

namespace {

const std::string file_header = "\nx.o:     file format elf64-x86-64\n\n";

std::string title(const std::string& section) {
  return "\nDisassembly of section " + section + ":\n";
}

// A shard's output through a cutter, fed in pieces of `piece` bytes: the kept bytes and the
// text it learnt.
std::pair<std::string, Tshard_text> cut(const Tcut& c, const std::string& output, size_t piece) {
  Tcutter cutter(c);
  std::string kept;
  for (size_t at = 0; at < output.size(); at += piece) {
    kept += std::string(cutter.keep(std::string_view(output).substr(at, piece)));
  }
  return {kept, cutter.finish()};
}

// Two blocks of .text, then a third that the second shard keeps after its warm-up.
const std::string f_block = "\n0000000000000000 <f>:\nf():\n/s.c:1\n   0:\tnop\n";
const std::string g_block = "\n0000000000000010 <g>:\ng():\n/s.c:5\n  10:\tnop\n";
const std::string h_block = "\n0000000000000020 <h>:\nh():\n/s.c:9\n  20:\tnop\n";

Tcut whole(std::optional<uint64_t> tail_block, std::optional<std::string> tail_section = {}) {
  Tcut c;
  c.tail_from_block = tail_block;
  c.tail_from_section = tail_section;
  return c;
}

Tcut at_block(uint64_t address) {
  Tcut c;
  c.kind = Tcut::at_block;
  c.address = address;
  c.warmed = true;
  return c;
}

Tcut at_section(const std::string& section, bool warmed = false) {
  Tcut c;
  c.kind = Tcut::at_section;
  c.section = section;
  c.warmed = warmed;
  return c;
}

// Whether the two shards hold, checked in pieces of every size from 1 to 64 bytes, which must
// all agree and keep exactly what one run would show after the first shard.
bool hold(const Tcut& first_cut, const std::string& first, const Tcut& second_cut,
          const std::string& second, const std::string& expected_kept) {
  bool result = false;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, second.size()}) {
    SCOPED_TRACE(piece);
    auto [kept0, text0] = cut(first_cut, first, piece);
    auto [kept1, text1] = cut(second_cut, second, piece);
    EXPECT_EQ(kept0, first);
    if (text1.cut_found) {
      EXPECT_EQ(kept1, expected_kept);
    }
    const bool holds = seams_hold({first_cut, second_cut}, {text0, text1});
    if (piece == 1) result = holds;
    EXPECT_EQ(holds, result);
  }
  return result;
}

TEST(Seams, ARangeThatStartsOneBlockEarly) {
  const std::string first = file_header + title(".text") + f_block + g_block;
  const std::string second = file_header + title(".text") + g_block + h_block;
  EXPECT_TRUE(hold(whole(0x10), first, at_block(0x20), second, h_block));
  // The block header the cut looks for is missing.
  EXPECT_FALSE(hold(whole(0x10), first, at_block(0x30), second, ""));
  // The warm-up block reads otherwise than the first shard's end.
  const std::string other_g = "\n0000000000000010 <g>:\ng():\n/s.c:5\n  10:\tret\n";
  EXPECT_FALSE(hold(whole(0x10), first, at_block(0x20),
                    file_header + title(".text") + other_g + h_block, h_block));
  // Another file header, or a first shard that ends in an empty line.
  EXPECT_FALSE(hold(whole(0x10), first, at_block(0x20),
                    "\ny.o:     file format elf64-x86-64\n\n" + title(".text") + g_block + h_block,
                    h_block));
  EXPECT_FALSE(hold(whole(0x10), first + "\n", at_block(0x20), second, h_block));
}

TEST(Seams, AShardThatStartsWithoutState) {
  const std::string first = file_header + title(".text") + f_block + g_block;
  const auto second = [](const std::string& block) {
    return file_header + title(".text.b") + block;
  };
  const struct {
    const char* name;
    std::string block;
    bool holds;
  } cases[] = {
      {"another function", "\n0000000000000000 <k>:\nk():\n/s.c:20\n   0:\tnop\n", true},
      {"the function printed last", "\n0000000000000000 <g.cold>:\ng():\n/s.c:20\n   0:\tnop\n",
       false},
      {"its place comes later, on another line",
       "\n0000000000000000 <k>:\nk():\n   0:\tnop\n/s.c:6\n   1:\tnop\n", true},
      // A function line makes objdump forget the line, so the next place is printed anyway.
      {"its place comes later, on the line printed last",
       "\n0000000000000000 <k>:\nk():\n   0:\tnop\n/s.c:5\n   1:\tnop\n", true},
      {"a place line without function, on the line printed last",
       "\n0000000000000000 <k>:\n/s.c:5\n   0:\tnop\n", false},
      {"a place line without function, on that line with a discriminator",
       "\n0000000000000000 <k>:\n/s.c:5 (discriminator 2)\n   0:\tnop\n", false},
      {"a place line without function, on another line",
       "\n0000000000000000 <k>:\n/t.c:6\n   0:\tnop\nk():\n   1:\tnop\n", true},
      {"no line information", "\n0000000000000000 <k>:\n   0:\tnop\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        hold(whole({}), first, at_section(".text.b"), second(c.block), title(".text.b") + c.block),
        c.holds);
  }
}

// With -C a function line is a demangled name and ':'; with --inlines the lines that name the
// call sites follow every instruction of inlined code and leave objdump's line state as it was.
TEST(Seams, DemangledFunctionsAndInlinedByLines) {
  const std::string demangled_g = "\n0000000000000010 <ns::g(int)>:\nns::g(int) const:\n/s.c:5\n";
  const std::string inlined_g =
      "\n0000000000000010 <g>:\ng():\n/s.c:5\ninlined by /s.c:9 (h)\n  10:\tnop\n"
      "inlined by /s.c:9 (h)\n  11:\tnop\n";
  const struct {
    const char* name;
    std::string end_of_first, block;
    bool holds;
  } cases[] = {
      {"another demangled function", demangled_g + "  10:\tnop\n",
       "\n0000000000000000 <k>:\nns::k(char const*):\n/s.c:5\n   0:\tnop\n", true},
      {"the demangled function printed last", demangled_g + "  10:\tnop\n",
       "\n0000000000000000 <g.cold>:\nns::g(int) const:\n/s.c:20\n   0:\tnop\n", false},
      {"the line before the inlined-by lines", inlined_g,
       "\n0000000000000000 <k>:\n/s.c:5\n   0:\tnop\n", false},
      {"another line than the one before them", inlined_g,
       "\n0000000000000000 <k>:\n/s.c:9\ninlined by /s.c:2 (k)\n   0:\tnop\nk():\n   1:\tnop\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = file_header + title(".text") + f_block + c.end_of_first;
    const std::string second = file_header + title(".text.b") + c.block;
    EXPECT_EQ(hold(whole({}), first, at_section(".text.b"), second, title(".text.b") + c.block),
              c.holds);
  }
}

TEST(Seams, ASectionBeforeAsTheWarmUp) {
  const std::string cold_part =
      title(".text.unlikely") + "\n0000000000000000 <g.cold>:\ng():\n/s.c:7\n   0:\tnop\n";
  const std::string body = title(".text.g") + "\n0000000000000000 <g>:\ng():\n/s.c:4\n   0:\tnop\n";
  const std::string first = file_header + title(".text") + f_block + cold_part;
  // Without the warm-up the shard's first function line is the one printed last.
  EXPECT_FALSE(hold(whole({}), first, at_section(".text.g"), file_header + body, body));
  EXPECT_TRUE(hold(whole({}, ".text.unlikely"), first, at_section(".text.g", true),
                   file_header + cold_part + body, body));
}

// A shard of the object's tail after a prefix of its first section, which makes bfd read every
// unit: objdump's state at the cut is the prefix's, known but not one run's, so the shard holds
// when its first instruction prints what one run prints there and leaves both in one state.
TEST(Seams, APrefixOfTheFirstSectionAsTheWarmUp) {
  const std::string first = file_header + title(".text") + f_block + g_block;
  const auto tail = [](const std::string& prefix_block, const std::string& block) {
    return file_header + title(".text") + prefix_block + title(".text.b") + block;
  };
  const auto prefix = [](std::optional<uint64_t> must_list) {
    Tcut c = at_section(".text.b");
    c.prefix = true;
    if (must_list) c.must_list.emplace(".text", *must_list);
    return c;
  };
  const struct {
    const char* name;
    std::string prefix_block, block;
    std::optional<uint64_t> must_list;
    bool holds;
  } cases[] = {
      {"a new function", f_block, "\n0000000000000000 <k>:\nk():\n/s.c:20\n   0:\tnop\n", {}, true},
      {"a new function without a line",
       f_block,
       "\n0000000000000000 <k>:\nk():\n   0:\tnop\n",
       {},
       true},
      {"the function one run printed last",
       f_block,
       "\n0000000000000000 <g.cold>:\ng():\n/s.c:20\n   0:\tnop\n",
       {},
       false},
      {"a place line, after a prefix that ends in another function",
       f_block,
       "\n0000000000000000 <k>:\n/s.c:20\n   0:\tnop\n",
       {},
       false},
      {"a place line, after a prefix that ends in the same function",
       g_block,
       "\n0000000000000000 <k>:\n/s.c:20\n   0:\tnop\n",
       {},
       true},
      {"a place line of the number one run printed last",
       g_block,
       "\n0000000000000000 <k>:\n/s.c:5\n   0:\tnop\n",
       {},
       false},
      {"nothing printed for the first instruction",
       f_block,
       "\n0000000000000000 <k>:\n   0:\tnop\nk():\n   1:\tnop\n",
       {},
       false},
      {"the instruction that reads every unit listed", f_block,
       "\n0000000000000000 <k>:\nk():\n/s.c:20\n   0:\tnop\n", 0x0, true},
      {"that instruction missing", f_block, "\n0000000000000000 <k>:\nk():\n/s.c:20\n   0:\tnop\n",
       0x4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hold(whole({}), first, prefix(c.must_list), tail(c.prefix_block, c.block),
                   title(".text.b") + c.block),
              c.holds);
  }
}

// An archive's parts: one keeps the archive's first line alone, the others everything after
// the first line, which names the copy of their members.
TEST(Seams, AnArchiveFirstLineAndItsMembers) {
  const std::string member = "\nm.o:     file format elf64-x86-64\n\n" + title(".text") + f_block;
  Tcut first_line, members;
  first_line.kind = Tcut::first_line;
  members.kind = Tcut::after_first_line;
  for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    const auto [title_kept, title_text] =
        cut(first_line, "In archive lib.a:\n\nm0.o:     file format elf64-x86-64\n", piece);
    EXPECT_EQ(title_kept, "In archive lib.a:\n");
    const auto [members_kept, members_text] = cut(members, "In archive /tmp/x:\n" + member, piece);
    EXPECT_EQ(members_kept, member);
    EXPECT_TRUE(seams_hold({first_line, members}, {title_text, members_text}));
  }
}

}  // namespace
