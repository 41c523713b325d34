// Line check: path texts compared by components, the notice.
#include "annotate/line_check.h"

#include <gtest/gtest.h>

namespace {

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

TEST(LineCheck, TheNoticeCountsAndNamesTwoPairsOfFiles) {
  Tmisnamed m;
  EXPECT_EQ(misnamed_notice(m), "");
  note_misnamed(m, "/p/w.cc", "/i/tree.h", 1929);
  const std::string cause =
      "; objdump 2.40 misreads the file tables of DWARF 5 line tables: compile with -gdwarf-4, or "
      "use a binutils that reads them rightly (SRCMIX_LINE_CHECK=0 shows the files objdump names)";
  EXPECT_EQ(misnamed_notice(m),
            "srcmix: 1 block shows the file that the line table names where objdump named "
            "another, such as '/i/tree.h:1929' for '/p/w.cc:1929'" +
                cause);
  note_misnamed(m, "/p/w.cc", "/i/tree.h", 12);
  note_misnamed(m, "/p/w.cc", "/i/map.h", 7);
  note_misnamed(m, "/p/v.cc", "/i/set.h", 8);
  EXPECT_EQ(m.count, 4u);
  EXPECT_EQ(misnamed_notice(m),
            "srcmix: 4 blocks show the file that the line table names where objdump named "
            "another, such as '/i/tree.h:1929' for '/p/w.cc:1929' and '/i/map.h:7' for "
            "'/p/w.cc:7'" +
                cause);
}

}  // namespace
