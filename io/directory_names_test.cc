// Directory names: a name that is not there is known without an open, unless the listing could
// not be kept.
#include "io/directory_names.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace {

TEST(DirectoryNames, AnswersFromOneListing) {
  Tdir dir;
  write_file(dir.file("main()"), "");
  write_file(dir.file("a.c"), "");
  const struct {
    std::string path;
    size_t most_names;
    bool main_there, absent_there;
  } cases[] = {
      {dir.path, 100, true, false},
      {dir.path, 3, true, true},  // ".", ".." and two files: too many to keep
      {dir.file("missing"), 100, true, true},
  };
  for (const auto& c : cases) {
    Tdirectory_names names(c.path, c.most_names);
    EXPECT_EQ(names.may_hold("main()"), c.main_there) << c.path << " " << c.most_names;
    EXPECT_EQ(names.may_hold("g()"), c.absent_there) << c.path << " " << c.most_names;
    EXPECT_TRUE(names.may_hold("sub/g()")) << "a name with a '/' lies in another directory";
  }
  Tdirectory_names names(dir.path);
  EXPECT_TRUE(names.may_hold("a.c"));
  write_file(dir.file("later.c"), "");
  EXPECT_FALSE(names.may_hold("later.c")) << "the names are those of the first question";
}

}  // namespace
