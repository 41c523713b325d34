// Listing grammar: each kind of line told apart, and the parts read out of it.
#include "listing/grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

// Checks the grammar's readers against literal lines, mostly in tables that pair a line with what
// each reader must return. Lines that nearly fit a shape stand beside those that do, so a reader
// that accepts too much fails as surely as one that accepts too little. The tests share no state
// and can run in any order. A failed expectation doesn't end its loop, and the trace names the
// line it was for.
TEST(ListingGrammar, SectionsAndInstructionAddresses) {
  const struct {
    const char* line;
    std::optional<std::string_view> section;
    // Optional, so that address 0, which the line "   0:\t55" must give, differs from no address
    // at all.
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
      // Blanks are passed eight at a time, then one by one.
      {"       7:\t90\tnop", std::nullopt, 7},
      {"        8:\t90\tnop", std::nullopt, 8},
      {"                 11:\t90\tnop", std::nullopt, 0x11},
      {"                ", std::nullopt, std::nullopt},
      {"        \t90\tnop", std::nullopt, std::nullopt},
      {"\t...", std::nullopt, std::nullopt},
      {"/src/a.c:12", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Both readers get every line, so a section title must also give no address, and an
    // instruction no section.
    EXPECT_EQ(section_heading(c.line), c.section);
    EXPECT_EQ(instruction_address(c.line), c.address);
  }
}

// An object's header names the member of an archive (or the input) whose listing follows.
TEST(ListingGrammar, ObjectHeadings) {
  // The name is whatever precedes the whole title, so "dir/a b:c.o" keeps its blank and its colon.
  // Two rows lack one side of the title, the name or the format, and must give nothing.
  const struct {
    const char* line;
    std::optional<std::string_view> object;
  } cases[] = {
      {"x.o:     file format elf64-x86-64", "x.o"},
      {"dir/a b:c.o:     file format elf32-i386", "dir/a b:c.o"},
      {"In archive two.a:", std::nullopt},
      {":     file format elf64-x86-64", std::nullopt},
      {"x.o:     file format ", std::nullopt},
      {"   0:\t55\tpush   %rbp", std::nullopt},
      {"/src/a.c:12", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(object_heading(c.line), c.object);
  }
}

TEST(ListingGrammar, LineKinds) {
  EXPECT_EQ(kind_of(""), Tline_kind::empty);
  EXPECT_EQ(kind_of("  1c:\tnop"), Tline_kind::body);
  EXPECT_EQ(kind_of("\t\t\t3: R_X86_64_PC32\tg-0x4"), Tline_kind::body);
  EXPECT_EQ(kind_of("0000000000000040 <f>:"), Tline_kind::block);
  // Leading zeros count towards the 16 digits allowed but add nothing to the value.
  EXPECT_EQ(block_address("0000000000000040 <f>:"), 0x40u);
  // Eight digits do as well as sixteen: the reader asks for no fixed width.
  EXPECT_EQ(block_address("00401000 <_start>:"), 0x401000u);
  EXPECT_EQ(block_address("zz <f>:"), std::nullopt);
  EXPECT_EQ(kind_of("Disassembly of section .text.b:"), Tline_kind::section);
  EXPECT_EQ(instruction_address("  1c:\tnop"), 0x1cu);
  // Only blanks are skipped before an address, so the tabs that open a relocation line stop the
  // reader before it can take the 3 for an instruction's address.
  EXPECT_EQ(instruction_address("\t\t\t3: R_X86_64_PC32\tg-0x4"), std::nullopt);
  // The digits are read here, but " <" follows them where an instruction has a colon and a tab.
  EXPECT_EQ(instruction_address("0000000000000040 <f>:"), std::nullopt);
  EXPECT_EQ(instruction_address("ffffffff81000010:\tnop"), 0xffffffff81000010u);
  // These rows depend on the order of kind_of's tests: the block header and the section title end
  // in ':' as function lines do, and the first row has no white space to mark it as body.
  const struct {
    const char* line;
    Tline_kind kind;
  } cases[] = {
      {"ffffffff81000010:\tnop", Tline_kind::body},  // 16 digits, no blank before them
      {"_ZN1a1bEv():", Tline_kind::function},
      {"ns::sum(std::vector<int, std::allocator<int> > const&):", Tline_kind::function},
      {"ns::Acc::total() const:", Tline_kind::function},
      {"0000000000000040 <ns::sum(std::vector<int> const&)>:", Tline_kind::block},
      {"Disassembly of section .text._ZN2ns1fEv:", Tline_kind::section},
      {"/src/x.c:12 (discriminator 3)", Tline_kind::place},
      {"x.o:     file format elf64-x86-64", Tline_kind::file},
      {"In archive lib.a:", Tline_kind::file},
      {"inlined by /src/x.c:10 (_ZN2ns3sumERKSt6vectorIiSaIiEE)", Tline_kind::inlined},
      {"inlined by /src/a b:c.h:3 (ns::f(int (*)(int)):)", Tline_kind::inlined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(kind_of(c.line), c.kind);
  }
}

TEST(PlaceOf, ACallSiteEndsBeforeTheBalancedTextAtTheEnd) {
  const struct {
    const char* line;
    // An empty string stands for a call site that is refused. A line without the full "inlined by
    // " prefix comes back unchanged, even with parentheses at its end or when it is just
    // "inlined".
    const char* place;
  } cases[] = {
      {"inlined by /src/x.c:10 (_ZN2ns3sumEv)", "/src/x.c:10"},
      {"inlined by /src/x.c:10 ()", "/src/x.c:10"},
      {"inlined by /a b/c:d.h:3 (ns::f(int (*)(int)) const)", "/a b/c:d.h:3"},
      {"inlined by /a (1):2 (x).c:3 (f(g(h)))", "/a (1):2 (x).c:3"},
      {"inlined by :7 (f)", ":7"},
      {"inlined by /x.c:10", ""},
      {"inlined by /x.c (f)", ""},
      {"inlined by /x.c: (f)", ""},
      {"inlined by /x.c:1x (f)", ""},
      {"inlined by /x.c:10 (f", ""},
      {"inlined by /x.c:10 f)", ""},
      {"inlined by /x.c:10(f)", ""},
      {"inlined by (f)", ""},
      {"inlined by ", ""},
      {"/x.c:10 (f)", "/x.c:10 (f)"},
      {"/x.c:12 (discriminator 3)", "/x.c:12 (discriminator 3)"},
      {"inlined", "inlined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // In "/a (1):2 (x).c:3 (f(g(h)))" the backward search stops at the parenthesis before f, so
    // the earlier ones stay in the path and 3 is the line number.
    EXPECT_EQ(place_of(c.line), c.place);
  }
}

TEST(FunctionLine, EndsInAColonAndIsNoHeader) {
  const struct {
    const char* line;
    // False for both kinds of header although they end in ':', and for the empty line, which has
    // no last character to look at.
    bool function;
  } cases[] = {
      {"main():", true},
      {"ns::sum(std::vector<int, std::allocator<int> > const&):", true},
      {"ns::Acc::total() const:", true},
      {"0000000000000040 <f>:", false},
      {"00401000 <ns::f(int)>:", false},
      {"Disassembly of section .text:", false},
      {"/src/x.c:12", false},
      {"inlined by /src/x.c:10 (f)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_function_line(c.line), c.function);
  }
}

}  // namespace
