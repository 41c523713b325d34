// Tables: consecutive ids, exact-name lookup, lookup by id.
#include "annotate/tables.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace {

TEST(Tables, FilesGetConsecutiveIdsAndAreFoundByExactName) {
  Ttables t;
  // The lookups never touch the source, so null will do; ./a.c becomes a third file because paths
  // are compared as text.
  for (const char* name : {"a.c", "b.c", "./a.c"}) add_file(t, name, nullptr);
  EXPECT_EQ(t.n_files(), 3u);
  EXPECT_EQ(t.next_file_id, 4);
  for (int32_t id = 1; id <= 3; ++id) EXPECT_EQ(find_file_by_id(t, id)->id, id);
  EXPECT_EQ(find_file_by_id(t, 0), nullptr);
  EXPECT_EQ(find_file_by_id(t, 4), nullptr);
  EXPECT_EQ(find_file_by_id(t, -1), nullptr);
  EXPECT_EQ(find_file_by_name(t, "./a.c")->id, 3);
  EXPECT_EQ(find_file_by_name(t, "b.c")->name, "b.c");
  for (const char* miss : {"a", "A.c", "a.c ", "b.c\n", ""}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(find_file_by_name(t, miss), nullptr);
  }
}

TEST(Tables, EntriesStayInPlaceAsTheTableGrows) {
  Ttables t;
  Tfile& first = add_file(t, "first.c", nullptr);
  // Growth on this scale would move the entries of a vector, leaving first and the pointers in
  // names dangling.
  for (int i = 0; i < 1000; ++i) add_file(t, "f" + std::to_string(i), nullptr);
  EXPECT_EQ(&first, find_file_by_name(t, "first.c"));
  // first.c took id 1 and f0 id 2, so f999 gets 999 + 2 = 1001.
  EXPECT_EQ(find_file_by_name(t, "f999")->id, 1001);
}

}  // namespace
