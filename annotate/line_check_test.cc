// Line check: path texts compared by components, the notice.
#include "annotate/line_check.h"

#include <gtest/gtest.h>

namespace {

TEST(LineCheck, ComparesPathsByComponents) {
  // ".." is compared as plain text, never resolved, so "/src/../a.c" differs from "/a.c". The
  // "/a.c/x" and "ab.c" cases catch a comparison that stops at a common prefix.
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
    // The answer must not depend on which path comes first.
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
  // A new pair through its other half, the file objdump named.
  note_misnamed(m, "/p/v.cc", "/i/set.h", 8);
  EXPECT_EQ(m.count, 4u);
  const std::string line =
      "srcmix: 4 blocks show the line table's file where objdump names another, such as "
      "'tree.h:1929' for 'w.cc:1929'" +
      remedy;
  EXPECT_EQ(misnamed_notice(m), line);
  // Holds for these short file names; the notice itself does not cut long ones.
  EXPECT_LE(line.size(), 160u);
  // Four blocks but three example lines, with whole paths, in the order the pairs were first
  // noted.
  EXPECT_EQ(misnamed_notice(m, true),
            line +
                "\nsrcmix: objdump 2.40 misreads the file tables of DWARF 5 line tables\n"
                "srcmix:   '/i/tree.h:1929' for '/p/w.cc:1929'\nsrcmix:   '/i/map.h:7' for "
                "'/p/w.cc:7'\nsrcmix:   '/i/set.h:8' for '/p/v.cc:8'");
}

}  // namespace
