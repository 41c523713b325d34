// Advice: the word for each kind of object srcmix cannot annotate, from its facts.
#include "run/notices.h"

#include <elf.h>
#include <gtest/gtest.h>

namespace {

// Checks the advice and notices of a run by filling in facts and tables by hand, so no object file
// is read and no objdump is started. The advice tests build their facts mostly through one helper,
// change single fields and compare the text returned. What depends on the host, such as the
// machines it disassembles or the programs on PATH, is asked first or left out of the comparison.
// The last test fills the tables of a finished listing instead and compares the whole list of
// notices.
Tobject_facts elf_with(uint16_t machine, bool code, bool line_table, bool symbols) {
  Tobject_facts f;
  f.elf = true;
  f.machine = machine;
  f.wide = true;
  f.code = code;
  f.line_table = line_table;
  f.symbols = symbols;
  return f;
}

TEST(Advice, WithoutBlocksSaysWhatToDo) {
  Tobject_facts lto = elf_with(EM_X86_64, false, false, true);
  lto.gcc_lto = true;
  // The copy keeps gcc_lto set, so this case shows that the LTO advice depends on the missing code
  // and not on the LTO mark alone.
  Tobject_facts fat = lto;
  fat.code = true;
  fat.line_table = true;
  // The cases marked by an empty advice matter as much as the others: srcmix must stay silent when
  // the facts do not explain the missing source.
  const struct {
    const char* name;
    Tobject_facts facts;
    bool debug_found;
    std::string advice;
  } cases[] = {
      {"no -g", elf_with(EM_X86_64, true, false, true), false,
       "srcmix: 'x.o' has no line information, so no source is shown: compile it with -g"},
      {"stripped", elf_with(EM_X86_64, true, false, false), false,
       "srcmix: 'x.o' is stripped and its debug file was not found, so it has no line "
       "information: install its debug file, or build it with -g"},
      {"stripped, its debug file found", elf_with(EM_X86_64, true, false, false), true, ""},
      {"GCC's LTO bytecode only", lto, false,
       "srcmix: 'x.o' holds GCC's LTO bytecode and no machine code: build it with "
       "-ffat-lto-objects, or run srcmix on the linked program"},
      {"a fat LTO object", fat, false, ""},
      {"line tables whose sources are missing", elf_with(EM_X86_64, true, true, true), false, ""},
      {"no code at all", elf_with(EM_X86_64, false, false, true), false, ""},
      {"no ELF", Tobject_facts{}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advice_without_blocks(c.facts, "x.o", c.debug_found), c.advice);
  }
}

TEST(Advice, AfterAFailureNamesBitcodeOrTheCrossObjdump) {
  // Only the bitcode fact is set, which also checks that the advice does not wait for the ELF
  // fact.
  Tobject_facts bitcode;
  bitcode.bitcode = true;
  EXPECT_EQ(advice_after_failure(bitcode, "x.o", "objdump"),
            "srcmix: 'x.o' is LLVM bitcode (clang -flto), not machine code, so objdump cannot "
            "disassemble it: build it without -flto, or run srcmix on the linked program");
  EXPECT_EQ(advice_after_failure(Tobject_facts{}, "x.o", "objdump"), "");
  // Machine 0 only fills the field until the loop sets a real one.
  Tobject_facts host = elf_with(0, true, true, true);
  for (uint16_t machine : {EM_X86_64, EM_386, EM_AARCH64}) {
    host.machine = machine;
    // Which machines pass depends on the build: an x86 host checks the first two, an AArch64 host
    // the last, and an unknown host all three.
    if (host_disassembles(machine)) {
      EXPECT_EQ(advice_after_failure(host, "x.o", "objdump"), "");
    }
  }
  Tobject_facts foreign = elf_with(EM_S390, true, true, true);
  // On a host that srcmix does not know, each machine counts as disassembled, so the advice would
  // be empty and there would be no text to compare.
  if (host_disassembles(EM_S390)) GTEST_SKIP() << "this host disassembles S/390";
  const std::string advice = advice_after_failure(foreign, "x.o", "objdump");
  // Only the start is compared, since the end says "on PATH)" or "not on PATH)" depending on the
  // machine running the test.
  EXPECT_EQ(advice.rfind("srcmix: 'x.o' is for S/390, which 'objdump' may not read: set "
                         "OBJDUMP=s390x-linux-gnu-objdump (binutils-s390x-linux-gnu, ",
                         0),
            0u)
      << advice;
  // The longer ending, "not on PATH)", makes 133 characters, so the bound holds whether or not the
  // cross objdump is installed.
  EXPECT_LE(advice.size(), 160u);
  // Once the cross objdump is the one in use there is nothing left to advise.
  EXPECT_EQ(advice_after_failure(foreign, "x.o", "s390x-linux-gnu-objdump"), "");
}

TEST(Advice, CrossObjdumpsOfDebian) {
  // PowerPC appears in both byte orders because its triplet changes with them; big-endian MIPS
  // appears in both widths because only the narrow one has a package.
  const struct {
    uint16_t machine;
    bool wide;
    bool big_endian;
    Tcross_objdump cross;
  } cases[] = {
      {EM_AARCH64,
       true,
       false,
       {"AArch64", "aarch64-linux-gnu-objdump", "binutils-aarch64-linux-gnu"}},
      {EM_X86_64, true, false, {"x86-64", "x86_64-linux-gnu-objdump", "binutils-x86-64-linux-gnu"}},
      {EM_PPC64,
       true,
       false,
       {"64-bit PowerPC", "powerpc64le-linux-gnu-objdump", "binutils-powerpc64le-linux-gnu"}},
      {EM_PPC64,
       true,
       true,
       {"64-bit PowerPC", "powerpc64-linux-gnu-objdump", "binutils-powerpc64-linux-gnu"}},
      {EM_MIPS, false, true, {"MIPS", "mips-linux-gnu-objdump", "binutils-mips-linux-gnu"}},
      {EM_MIPS, true, true, {"MIPS", "", ""}},
      {999, true, false, {"ELF machine 999", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cross.machine + " " + c.cross.program);
    Tobject_facts f = elf_with(c.machine, true, true, true);
    // The helper makes every object wide, so the narrow MIPS row needs this to reach its own
    // triplet.
    f.wide = c.wide;
    f.big_endian = c.big_endian;
    const Tcross_objdump cross = cross_objdump_for(f);
    EXPECT_EQ(cross.machine, c.cross.machine);
    EXPECT_EQ(cross.program, c.cross.program);
    EXPECT_EQ(cross.package, c.cross.package);
  }
}

// Sources not found: one line with the count, the first and the rule that would map them;
// verbose names every one after it.
TEST(Notices, MissingSourcesInOneLineAndEachWithVerbose) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    Ttables t;
    t.verbose = verbose;
    t.missing.count = 3;
    // The first two names share /build/src, which becomes the rule. The third lies in /build/inc
    // and leaves the rule as it is, since only two examples are compared.
    t.missing.names = {"/build/src/a.c", "/build/src/b.c", "/build/inc/c.h"};
    std::vector<std::string> expected{
        "srcmix: 3 source files named in the listing were not found, such as '/build/src/a.c'; "
        "SRCMIX_PREFIX_MAP=/build/src=DIR maps them"};
    if (verbose) {
      // The verbose list holds all three names, so the first one appears a second time.
      for (const std::string& name : t.missing.names)
        expected.push_back("srcmix:   '" + name + "'");
    }
    // Comparing the whole vector also checks that tables with nothing else recorded add no other
    // notice.
    EXPECT_EQ(notices_after_listing(t), expected);
  }
}

}  // namespace
