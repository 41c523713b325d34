// Make dependency files: gcc's told apart from objdump's listings and srcmix's own output.
#include "run/make_deps.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"

namespace {

// Pins the judgement of make dependency files twice: on text in memory, then on files on disk. The
// first test runs a table of texts through is_make_dependencies, with a flag for whether the text
// is the whole file. The second goes through is_make_dependency_file, which reads a limited
// prefix, works out that flag itself and passes both to the same judgement. Its files are made in
// a temporary directory, by gcc where there is one.
TEST(MakeDeps, RulesAloneAreADependencyFile) {
  const struct {
    const char* name;
    std::string text;
    // When false, what follows the last line feed is dropped before judging, as it may be half a
    // line; a text without a line feed then has nothing left and is no dependency file.
    bool whole;
    bool deps;
  } cases[] = {
      {"one rule", "prog.o: prog.c\n", true, true},
      {"continued", "prog.o: prog.c /usr/include/stdio.h \\\n /usr/include/features.h\n", true,
       true},
      {"-MP's empty rules", "prog.o: prog.c x.h\n\nx.h:\n", true, true},
      {"no final line feed", "prog.o: prog.c", true, true},
      {"cut in a continuation", "prog.o: a.c \\\n b.h \\\n c.h \\\n /usr/incl", false, true},
      {"an objdump listing",
       "\nprog.o:     file format elf64-x86-64\n\n\nDisassembly of section .text:\n", true, false},
      {"a listing's header alone", "prog.o:     file format elf64-x86-64\n", true, false},
      {"srcmix's output", "\nprog.o:     file format elf64-x86-64\n\nadd():\n/s/demo.c:6\n#; \n",
       true, false},
      {"a rule after a listing line", "Disassembly of section .text:\nprog.o: prog.c\n", true,
       false},
      {"an address line", "   0:\t8d 04 37\tlea (%rdi,%rsi,1),%eax\n", true, false},
      {"a source position", "/src/x.c:12\n", true, false},
      {"a recipe", "prog.o: prog.c\n\tcc -c prog.c\n", true, false},
      {"a comment", "# generated\nprog.o: prog.c\n", true, false},
      {"text", "some notes about the build\n", true, false},
      {"empty", "", true, false},
      {"a blank line first", "\nprog.o: prog.c\n", true, false},
      {"a zero byte", std::string("prog.o: prog.c\n\0", 16), true, false},
      {"no whole line in the prefix", "prog.o: prog.c a.h b.h", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_make_dependencies(c.text, c.whole), c.deps);
  }
}

// What gcc writes with -MD and -MP, and a file whose rules go on beyond the prefix read.
TEST(MakeDeps, FilesJudgedByTheirFirstBytes) {
  Tdir dir;
  if (on_path("gcc")) {
    write_file(dir.file("prog.c"), "#include <stdio.h>\nint main(void) { return 0; }\n");
    const Tchild c =
        run_program({"gcc", "-MD", "-MP", "-c", "prog.c", "-o", "prog.o"}, dir.path, {});
    // Without a successful compile there may be no prog.d, so the test stops here and shows gcc's
    // errors.
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(is_make_dependency_file(dir.file("prog.d"))) << read_file(dir.file("prog.d"));
  }
  // One rule continued to three times the prefix: the read ends inside it, and the lines up to the
  // last line feed read have to be enough.
  std::string long_rule = "big.o: big.c";
  while (long_rule.size() < 3 * make_deps_prefix) long_rule += " \\\n /usr/include/some/header.h";
  write_file(dir.file("big.d"), long_rule + "\n");
  EXPECT_TRUE(is_make_dependency_file(dir.file("big.d")));
  // The colon that would make this line a rule stands just past the prefix. The part that is read
  // holds no line feed, so nothing is left to judge.
  write_file(dir.file("listing.d"), std::string(make_deps_prefix, 'x') + ": not read\n");
  EXPECT_FALSE(is_make_dependency_file(dir.file("listing.d")));
  EXPECT_FALSE(is_make_dependency_file(dir.file("missing.d")));
  // A directory can be opened for reading; it is turned down because it is not a regular file.
  EXPECT_FALSE(is_make_dependency_file(dir.path));
}

}  // namespace
