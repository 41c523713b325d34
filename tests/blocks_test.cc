// Blocks end to end: at the call sites of inlined code, with SRCMIX_CONTEXT and SRCMIX_COMPACT,
// and the values srcmix ignores, with a stand-in objdump that prints a prepared listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const char* const source = "int a;\nint b;\nint c;\nint d;\nint e;\nint f;\n";

// googletest builds a new fixture for each test, so the directory, the listing and prog.d of one
// test are not seen by another.
struct BlockSettings : ::testing::Test {
  Tdir dir;
  void SetUp() override {
    write_file(dir.file("s.c"), source);
    write_file(dir.file("prog.o"), "object");
    // Places on the first and the last source line, so context is cut off at both ends of the
    // file. A test that needs another listing installs it over this one before its first run.
    install_fake_objdump(dir, "f():\ns.c:1\n   0:\tnop\ns.c:6\n");
  }
  // Checked after every test, whatever its runs were given: nothing may be left in tmp.
  void TearDown() override { EXPECT_TRUE(dir_entries(dir.file("tmp")).empty()); }
  // Holds for ignored settings too: the exit status stays 0 and standard output stays empty. The
  // listing is read from prog.d, and what was said on standard error is left to the caller to
  // compare.
  Tchild run(const std::vector<std::string>& env) {
    const Tchild c = run_srcmix_in(dir, {"prog.o"}, env);
    EXPECT_TRUE(c.exited);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "");
    return c;
  }
};

// Each call site gets the block of its line, in the back marks as any other reference; the
// function's name in parentheses is no part of the path.
TEST_F(BlockSettings, BlocksAtInlineCallSites) {
  install_fake_objdump(dir,
                       "f():\ns.c:5\ninlined by s.c:2 (_Z1gv)\n   0:\tnop\n"
                       "inlined by s.c:6 (ns::g(int (*)(int)) const)\n");
  const Tchild r = run({});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("prog.d")),
            "f():\n" +
                block("s.c:5", false,
                      "#; -3; int b;\n#; -2; int c;\n#; -1; int d;\n#; ===\n#;  0; int e;\n#; ===\n"
                      "#; +1; int f;\n#; +2; \n") +
                "inlined by s.c:2 (_Z1gv)\n#; \n#; <<[ 00002 ] (\"s.c\")\n#; \n#; -1; int a;\n"
                "#; ===\n#;  0; int b;\n#; ===\n#; +1; int c;\n#; +2; int d;\n#; +3; int e;\n#; \n"
                "   0:\tnop\n"
                "inlined by s.c:6 (ns::g(int (*)(int)) const)\n#; \n#;   [ 00006 ] (\"s.c\")\n#; \n"
                "#; -3; int c;\n#; -2; int d;\n#; -1; int e;\n#; ===\n#;  0; int f;\n#; ===\n"
                "#; +1; \n#; \n\n");
}

TEST_F(BlockSettings, ContextOnEitherSide) {
  const struct {
    const char* context;
    std::string first, last;
  } cases[] = {
      {"0", "#; ===\n#;  0; int a;\n#; ===\n", "#; ===\n#;  0; int f;\n#; ===\n"},
      {"1", "#; ===\n#;  0; int a;\n#; ===\n#; +1; int b;\n",
       "#; -1; int e;\n#; ===\n#;  0; int f;\n#; ===\n#; +1; \n"},
      {"5",
       "#; ===\n#;  0; int a;\n#; ===\n#; +1; int b;\n#; +2; int c;\n#; +3; int d;\n"
       "#; +4; int e;\n#; +5; int f;\n",
       "#; -5; int a;\n#; -4; int b;\n#; -3; int c;\n#; -2; int d;\n#; -1; int e;\n#; ===\n"
       "#;  0; int f;\n#; ===\n#; +1; \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    const Tchild r = run({std::string("SRCMIX_CONTEXT=") + c.context});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("prog.d")), "f():\n" + block("s.c:1", false, c.first) +
                                                 "   0:\tnop\n" + block("s.c:6", false, c.last) +
                                                 "\n");
  }
}

// Each source line once per function: a function symbol's line starts showing context again,
// objdump's function line of inlined code does not.
TEST_F(BlockSettings, CompactBlocksOncePerFunction) {
  install_fake_objdump(dir,
                       "0000000000000000 <f>:\nf():\ns.c:2\n   0:\tnop\ns.c:3\ns.c:2\ng():\n"
                       "s.c:2\n\n0000000000000010 <h>:\nh():\ns.c:2\n");
  const std::string f = "0000000000000000 <f>:\nf():\n";
  const std::string h = "\n0000000000000010 <h>:\nh():\n";
  // A repeat within the function keeps its header and its own line, but loses the context and the
  // "===" rules.
  const std::string again = "s.c:2\n#; <<[ 00002 ] (\"s.c\")\n#;  0; int b;\n";
  const std::string two =
      "#; -1; int a;\n#; ===\n#;  0; int b;\n#; ===\n#; +1; int c;\n#; +2; int d;\n"
      "#; +3; int e;\n";
  const std::string two_in_one = "#; -1; int a;\n#; ===\n#;  0; int b;\n#; ===\n#; +1; int c;\n";
  const struct {
    std::vector<std::string> env;
    std::string d;
  } cases[] = {
      {{"SRCMIX_COMPACT=1"},
       f + block("s.c:2", false, two) + "   0:\tnop\n" +
           block("s.c:3", false, "#; ===\n#;  0; int c;\n#; ===\n#; +3; int f;\n") + again +
           "g():\n" + again + h + block("s.c:2", true, two) + "\n"},
      {{"SRCMIX_COMPACT=1", "SRCMIX_CONTEXT=1"},
       f + block("s.c:2", false, two_in_one) + "   0:\tnop\n" +
           block("s.c:3", false, "#; ===\n#;  0; int c;\n#; ===\n#; +1; int d;\n") + again +
           "g():\n" + again + h + block("s.c:2", true, two_in_one) + "\n"},
  };
  for (const auto& c : cases) {
    // The cases differ in their number of settings, 1 or 2, which is enough to name the failing
    // one.
    SCOPED_TRACE(c.env.size());
    const Tchild r = run(c.env);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("prog.d")), c.d);
  }
}

// A value that is no setting is said on one line and the default is used, as for SRCMIX_JOBS.
TEST_F(BlockSettings, BadValuesAreSaidAndIgnored) {
  run({});
  const std::string by_default = read_file(dir.file("prog.d"));
  ASSERT_NE(by_default.find("#; +3; int d;\n"), std::string::npos);
  // The numbers -1 and 100 lie just outside the range at either end. A null notice marks a valid
  // value that equals the default, so nothing may be said.
  const struct {
    const char* setting;
    const char* notice;
  } cases[] = {
      {"SRCMIX_CONTEXT=-1", "ignoring SRCMIX_CONTEXT='-1': not a whole number from 0 to 99"},
      {"SRCMIX_CONTEXT=abc", "ignoring SRCMIX_CONTEXT='abc': not a whole number from 0 to 99"},
      {"SRCMIX_CONTEXT=100", "ignoring SRCMIX_CONTEXT='100': not a whole number from 0 to 99"},
      {"SRCMIX_COMPACT=yes", "ignoring SRCMIX_COMPACT='yes': not 0 or 1"},
      {"SRCMIX_COMPACT=0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const Tchild r = run({c.setting});
    EXPECT_EQ(r.err, c.notice == nullptr ? "" : std::string("srcmix: ") + c.notice + "\n");
    EXPECT_EQ(read_file(dir.file("prog.d")), by_default);
  }
}

}  // namespace
