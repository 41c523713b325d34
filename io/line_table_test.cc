// Line tables: rows by code section, relative names joined to the unit's directory, a linked
// program's sections at the addresses objdump prints.
#include "io/line_table.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/test_util.h"

namespace {

const char* const twice_h = "static inline int twice(int x)\n{\n  return x + x;\n}\n";
const char* const prog_c =
    "#include \"twice.h\"\n"
    "int total;\n"
    "int main(int argc, char** argv)\n"
    "{\n"
    "  (void)argv;\n"
    "  return twice(argc);\n"
    "}\n";

// The "file:line" of every row of a section that does not end a sequence.
std::set<std::string> places(const Tline_table& table, const Tline_table::Tsection& s) {
  std::set<std::string> out;
  for (const Tline_table::Trow& r : s.rows) {
    if (r.file != Tline_table::sequence_end)
      out.insert(table.file_name(r.file) + ":" + std::to_string(r.line));
  }
  return out;
}

TEST(LineTable, RowsOfTheCodeSectionsWithTheirFiles) {
  if (!on_path("gcc")) GTEST_SKIP() << "no gcc";
  Tdir dir;
  write_file(dir.file("twice.h"), twice_h);
  write_file(dir.file("prog.c"), prog_c);
  const struct {
    std::vector<std::string> argv;
    const char* object;
    bool relocatable;
  } cases[] = {
      {{"gcc", "-O0", "-gdwarf-4", "-c", "prog.c", "-o", "p4.o"}, "p4.o", true},
      {{"gcc", "-O0", "-gdwarf-5", "-c", "prog.c", "-o", "p5.o"}, "p5.o", true},
      {{"gcc", "-O0", "-g", "prog.c", "-o", "prog"}, "prog", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    ASSERT_EQ(run_program(c.argv, dir.path, {}).status, 0);
    const std::unique_ptr<Tobject_dwarf> dwarf = Tobject_dwarf::open(dir.file(c.object));
    ASSERT_TRUE(dwarf);
    const Tline_table table(*dwarf);
    const Tline_table::Tsection* text = table.section(".text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->listing_start == 0, c.relocatable);
    EXPECT_EQ(table.section(".data"), nullptr);
    EXPECT_EQ(table.section(".nonesuch"), nullptr);
    EXPECT_TRUE(std::is_sorted(text->rows.begin(), text->rows.end(),
                               [](const Tline_table::Trow& a, const Tline_table::Trow& b) {
                                 return a.offset < b.offset;
                               }));
    EXPECT_LT(text->rows.back().offset, text->size + 1);
    // The compile named both files relative to its directory, as the table has them now.
    const std::set<std::string> seen = places(table, *text);
    EXPECT_TRUE(seen.count(dir.file("prog.c") + ":6")) << *seen.begin();
    EXPECT_TRUE(seen.count(dir.file("twice.h") + ":3"));
  }
}

}  // namespace
