// The real objdump on objects that the test compiles with gcc and clang, -g, -O0 and -O2.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixture_sources.h"
#include "tests/test_util.h"

namespace {

struct Tcompiler {
  const char* program;
  const char* language;
};

TEST(RealObjdump, EveryReferenceGetsItsSourceLine) {
  if (!on_path("objdump")) GTEST_SKIP() << "no objdump";
  const Tcompiler compilers[] = {{"gcc", "c"}, {"clang", "c"}, {"g++", "c++"}, {"clang++", "c++"}};
  int compiled = 0;
  for (const Tcompiler& cc : compilers) {
    if (!on_path(cc.program)) continue;
    const std::vector<std::vector<std::string>> options{{"-O0"}, {"-O2"}, {"-O2", "-gdwarf-4"}};
    for (const std::vector<std::string>& opts : options) {
      SCOPED_TRACE(std::string(cc.program) + " " + opts.back());
      Tdir dir;
      write_fixture_sources(dir);
      std::vector<std::string> argv{cc.program,         "-x", cc.language,       "-g", "-c",
                                    dir.file("prog.c"), "-o", dir.file("prog.o")};
      argv.insert(argv.end(), opts.begin(), opts.end());
      const Tchild build = run_program(argv, dir.path, {});
      ASSERT_EQ(build.status, 0) << build.err;
      const Tchild c = run_srcmix_in(dir, {"prog.o"});
      ASSERT_TRUE(c.exited);
      EXPECT_EQ(c.status, 0);
      EXPECT_EQ(c.out, "");
      const Tchild objdump = run_program({"objdump", "-drl", "--", "prog.o"}, dir.path, {});
      int blocks = 0;
      int renamed = 0;
      std::vector<std::string> listing;
      check_blocks(split_lines(read_file(dir.file("prog.d"))), listing, blocks, nullptr, &renamed);
      EXPECT_EQ(listing, split_lines(objdump.out + "\n"));
      EXPECT_GE(blocks, 3);
      const std::string annotated = read_file(dir.file("prog.d"));
      EXPECT_NE(annotated.find("#;  0;   int s = a + b;\n"), std::string::npos);
      // Whatever file objdump names for the header's lines (objdump 2.40 names prog.c for
      // those of gcc 12's DWARF 5 tables), the blocks show the header, and a notice counts the
      // blocks shown from another file; DWARF 4 tables it reads rightly. gcc -O2 leaves no
      // code of the header's own.
      if (opts.front() == "-O0" || std::string(cc.program).rfind("clang", 0) == 0) {
        EXPECT_NE(annotated.find("twice.h\")\n"), std::string::npos);
      }
      if (renamed == 0 || opts.back() == "-gdwarf-4") {
        EXPECT_EQ(renamed, 0);
        EXPECT_EQ(c.err, "");
      } else {
        EXPECT_EQ(c.err.rfind("srcmix: " + std::to_string(renamed) +
                                  (renamed == 1 ? " block shows" : " blocks show"),
                              0),
                  0u)
            << c.err;
      }
      EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
      ++compiled;
    }
  }
  if (compiled == 0) GTEST_SKIP() << "no compiler";
}

}  // namespace
