// Output file: its name, and the extension that is refused.
#include "run/out_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

TEST(OutName, ReplacesTheLastComponentsExtension) {
  std::vector<Tname_case> cases = output_name_cases;
  cases.insert(cases.end(),
               {{"../prog", "../prog.d"}, {"/abs/p.q/r.o", "/abs/p.q/r.d"}, {"", ".d"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(out_name_for(c.input), c.output);
  }
}

TEST(OutputExtension, RefusesOnlyALastComponentEndingInDotD) {
  for (const char* refused : {"prog.d", "prog.D", ".d", "dir/x.D", "a.b.d", "dir/.d"}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(has_output_extension(refused));
  }
  for (const char* accepted : {"prog.o", "prog", "x.dd", "obj.d/prog", "prog.d.o", "d", ""}) {
    SCOPED_TRACE(accepted);
    EXPECT_FALSE(has_output_extension(accepted));
  }
}

// The old output's blocks are freed by the close of what commit hands over, not by the rename:
// it must be the file the new one replaced (a link's target, not the link), and nothing where
// no file was replaced.
TEST(OutputCommit, HandsOverTheFileItReplaced) {
  struct Tcase {
    const char* what;
    bool old_output;
    bool through_link;
  };
  for (const Tcase c : {Tcase{"an old output", true, false}, Tcase{"through a link", true, true},
                        Tcase{"a new output", false, false}}) {
    SCOPED_TRACE(c.what);
    const Tdir dir;
    const std::string target = dir.file("prog.d");
    const std::string named = c.through_link ? dir.file("link.d") : target;
    struct stat old {};
    if (c.old_output) {
      write_file(target, "old\n");
      ASSERT_EQ(::stat(target.c_str(), &old), 0);
    }
    if (c.through_link) {
      ASSERT_EQ(::symlink("prog.d", named.c_str()), 0);
    }
    Tout_file out_file(named, dir.file("prog.o"), dir.path);
    std::unique_ptr<Toutput> out = out_file.open();
    out->put("new\n");
    EXPECT_TRUE(out_file.commit(*out).empty());
    const Tfd replaced = out_file.take_replaced();
    EXPECT_EQ(read_file(target), "new\n");
    ASSERT_EQ(static_cast<bool>(replaced), c.old_output);
    if (!c.old_output) continue;
    struct stat held {};
    ASSERT_EQ(::fstat(replaced.get(), &held), 0);
    EXPECT_EQ(held.st_ino, old.st_ino);
    EXPECT_EQ(held.st_nlink, 0u);  // renamed over: only this descriptor keeps it
  }
}

}  // namespace
