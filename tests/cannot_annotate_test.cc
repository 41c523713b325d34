// Objects srcmix cannot annotate, built for real: each gets one line that says what to do, and
// the exit status stays what it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const char* const prog_c =
    "int total;\n"
    "int add(int a, int b)\n"
    "{\n"
    "  total += a;\n"
    "  return a * b;\n"
    "}\n";

struct Tkind {
  const char* name;
  std::vector<std::vector<std::string>> build;  // commands run in the directory; x is the object
  std::vector<std::string> env;
  int status;
  std::string word;  // after objdump's own words and the error lines of a failure
};

TEST(CannotAnnotate, EachKindGetsAWord) {
  if (!on_path("objdump") || !on_path("gcc")) GTEST_SKIP() << "no objdump or gcc";
  Tdir only_objdump;  // a PATH with objdump on it and no cross objdump
  std::filesystem::create_symlink("/usr/bin/objdump", only_objdump.file("objdump"));
  const std::string cross =
      "srcmix: 'x' is for AArch64, which 'objdump' may not read: set "
      "OBJDUMP=aarch64-linux-gnu-objdump (binutils-aarch64-linux-gnu, ";
  const Tkind kinds[] = {
      {"no -g",
       {{"gcc", "-O2", "-c", "prog.c", "-o", "x"}},
       {},
       0,
       "srcmix: 'x' has no line information, so no source is shown: compile it with -g\n"},
      {"a stripped library",
       {{"gcc", "-O2", "-g", "-shared", "-fPIC", "prog.c", "-o", "y"}, {"strip", "y", "-o", "x"}},
       {},
       0,
       "srcmix: 'x' is stripped and its debug file was not found, so it has no line "
       "information: install its debug file, or build it with -g\n"},
      {"gcc -flto",
       {{"gcc", "-O2", "-g", "-flto", "-c", "prog.c", "-o", "x"}},
       {},
       0,
       "srcmix: 'x' holds GCC's LTO bytecode and no machine code: build it with "
       "-ffat-lto-objects, or run srcmix on the linked program\n"},
      {"clang -flto",
       {{"clang", "-O2", "-g", "-flto", "-c", "prog.c", "-o", "x"}},
       {},
       1,
       "srcmix: 'x' is LLVM bitcode (clang -flto), not machine code, so objdump cannot "
       "disassemble it: build it without -flto, or run srcmix on the linked program\n"},
      {"AArch64",
       {{"aarch64-linux-gnu-gcc", "-O2", "-g", "-c", "prog.c", "-o", "x"}},
       {},
       1,
       cross + (on_path("aarch64-linux-gnu-objdump") ? "on PATH)\n" : "not on PATH)\n")},
      {"AArch64, no cross objdump on PATH",
       {{"aarch64-linux-gnu-gcc", "-O2", "-g", "-c", "prog.c", "-o", "x"}},
       {"PATH=" + only_objdump.path},
       1,
       cross + "not on PATH)\n"},
  };
  for (const Tkind& k : kinds) {
    SCOPED_TRACE(k.name);
    if (!on_path(k.build.front().front())) continue;
    Tdir dir;
    write_file(dir.file("prog.c"), prog_c);
    for (const std::vector<std::string>& command : k.build) {
      const Tchild b = run_program(command, dir.path, {});
      ASSERT_EQ(b.status, 0) << b.err;
    }
    const Tchild c = run_srcmix_in(dir, {"x"}, k.env);
    ASSERT_TRUE(c.exited);
    EXPECT_EQ(c.status, k.status);
    if (k.status == 0) {
      EXPECT_EQ(c.err, k.word);
    } else {
      const std::string end = "error: unknown\nsrcmix: objdump exited with status 1\n" + k.word;
      EXPECT_TRUE(c.err.ends_with(end)) << c.err;
    }
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
  }
}

// A program linked with -flto names "<artificial>" after its directory: no file, and so no
// source to look for.
TEST(CannotAnnotate, ArtificialIsNoMissingSource) {
  if (!on_path("objdump") || !on_path("g++")) GTEST_SKIP() << "no objdump or g++";
  Tdir dir;
  write_file(dir.file("w.cc"),
             "#include <map>\n"
             "int f(std::map<int, int>& m, int k) { m[k] = k * 2; return m.count(k + 1); }\n"
             "int main(int c, char**) { std::map<int, int> m; return f(m, c); }\n");
  const Tchild b = run_program({"g++", "-O2", "-g", "-flto", "w.cc", "-o", "x"}, dir.path, {});
  ASSERT_EQ(b.status, 0) << b.err;
  const Tchild c = run_srcmix_in(dir, {"x"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err.find("not found"), std::string::npos) << c.err;
  EXPECT_EQ(read_file(dir.file("x.d")).find("<artificial>\")"), std::string::npos);
}

}  // namespace
