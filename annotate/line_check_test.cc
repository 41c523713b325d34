// Line check: the listing's shapes it follows, path texts compared by components, the notice.
#include "annotate/line_check.h"

#include <gtest/gtest.h>

namespace {

TEST(LineCheck, FindsSectionsAndInstructionAddresses) {
  const struct {
    const char* line;
    std::optional<std::string_view> section;
    std::optional<uint64_t> address;
  } cases[] = {
      {"Disassembly of section .text:", ".text", std::nullopt},
      {"Disassembly of section .text._ZN1a1fEv:", ".text._ZN1a1fEv", std::nullopt},
      {"Disassembly of section :", std::nullopt, std::nullopt},
      {"Disassembly of section .text", std::nullopt, std::nullopt},
      {"   0:\t55                   \tpush   %rbp", std::nullopt, 0},
      {"  401a2f:\tc3                   \tret", std::nullopt, 0x401a2f},
      {"ffffffffffffffff:\t90\tnop", std::nullopt, UINT64_MAX},
      {"1ffffffffffffffff:\t90\tnop", std::nullopt, std::nullopt},
      {"\t\t\t5: R_X86_64_PLT32\tf-0x4", std::nullopt, std::nullopt},
      {"0000000000001139 <main>:", std::nullopt, std::nullopt},
      {"   0: 55", std::nullopt, std::nullopt},
      {"  :\t55", std::nullopt, std::nullopt},
      {"\t...", std::nullopt, std::nullopt},
      {"/src/a.c:12", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(section_heading(c.line), c.section);
    EXPECT_EQ(instruction_address(c.line), c.address);
  }
}

TEST(LineCheck, ComparesPathsByComponents) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/src/a.c", "/src/a.c", true},   {"/src/./a.c", "/src//a.c", true},
      {"././src/a.c", "src/a.c", true}, {"/src/a.c", "src/a.c", false},
      {"/src/a.c", "/src/b.c", false},  {"/src/a.c", "/src/a.c/x", false},
      {"/src/../a.c", "/a.c", false},   {"/src/ab.c", "/src/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

// One short line: the count, the first example by file names, the remedy; verbose adds the
// cause and every pair of files with its first line.
TEST(LineCheck, TheNoticeIsOneLineAndVerboseNamesEveryPair) {
  Tmisnamed m;
  EXPECT_EQ(misnamed_notice(m), "");
  note_misnamed(m, "/p/w.cc", "/i/tree.h", 1929);
  const std::string remedy = "; compile with -gdwarf-4, or SRCMIX_LINE_CHECK=0";
  EXPECT_EQ(misnamed_notice(m),
            "srcmix: 1 block shows the line table's file where objdump names another, such as "
            "'tree.h:1929' for 'w.cc:1929'" +
                remedy);
  note_misnamed(m, "/p/w.cc", "/i/tree.h", 12);
  note_misnamed(m, "/p/w.cc", "/i/map.h", 7);
  note_misnamed(m, "/p/v.cc", "/i/set.h", 8);
  EXPECT_EQ(m.count, 4u);
  const std::string line =
      "srcmix: 4 blocks show the line table's file where objdump names another, such as "
      "'tree.h:1929' for 'w.cc:1929'" +
      remedy;
  EXPECT_EQ(misnamed_notice(m), line);
  EXPECT_LE(line.size(), 160u);
  EXPECT_EQ(misnamed_notice(m, true),
            line +
                "\nsrcmix: objdump 2.40 misreads the file tables of DWARF 5 line tables\n"
                "srcmix:   '/i/tree.h:1929' for '/p/w.cc:1929'\nsrcmix:   '/i/map.h:7' for "
                "'/p/w.cc:7'\nsrcmix:   '/i/set.h:8' for '/p/v.cc:8'");
}

}  // namespace
