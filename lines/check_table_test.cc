// The line check's table read beside the engine's units equals the one read from the object's
// DWARF as libdwfl lays it out, row for row and name for name; where it could not, it is not
// read and the line check reads its own.
#include "lines/check_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines/engine.h"
#include "tests/test_util.h"

namespace {

const char* const twice_h = "static inline int twice(int x)\n{\n  return x + x;\n}\n";
const char* const prog_c =
    "#include \"twice.h\"\n"
    "int total;\n"
    "int add(int a, int b)\n"
    "{\n"
    "  total += twice(a + b);\n"
    "  return total;\n"
    "}\n"
    "int main(int argc, char** argv)\n"
    "{\n"
    "  (void)argv;\n"
    "  return add(argc, 2) > 9;\n"
    "}\n";
// An inline function kept apart (a COMDAT group): compiled at two levels its groups differ in
// size, and ld -r drops the second one's code, leaving its line program at address 0.
std::string comdat_cc(const char* name) {
  return std::string("inline __attribute__((noinline)) int twice(int x) { return x + x; }\n") +
         "int " + name + "(int v)\n{\n  return twice(v) * 3;\n}\n";
}

Tcheck_table engine_table(const std::string& path) {
  Tengine_options options;
  options.check_table = true;
  options.threads = 3;  // units read on several threads even where the machine has one core
  std::string why;
  const std::unique_ptr<Tline_engine> engine = Tline_engine::open(path, options, why);
  EXPECT_TRUE(engine) << why;
  return engine ? engine->take_check_table() : Tcheck_table{};
}

void expect_same_tables(const Tline_table& want, const Tline_table& got) {
  EXPECT_EQ(got.unread(), want.unread());
  ASSERT_EQ(got.n_files(), want.n_files());
  for (uint32_t f = 0; f < want.n_files(); ++f) EXPECT_EQ(got.file_name(f), want.file_name(f));
  ASSERT_EQ(got.sections().size(), want.sections().size());
  for (size_t s = 0; s < want.sections().size(); ++s) {
    const Tline_table::Tsection& a = want.sections()[s];
    const Tline_table::Tsection& b = got.sections()[s];
    EXPECT_EQ(b.listing_start, a.listing_start);
    EXPECT_EQ(b.size, a.size);
    ASSERT_EQ(b.rows.size(), a.rows.size()) << "section " << s;
    for (size_t r = 0; r < a.rows.size(); ++r) {
      EXPECT_EQ(b.rows[r].offset, a.rows[r].offset);
      EXPECT_EQ(b.rows[r].line, a.rows[r].line);
      ASSERT_EQ(b.rows[r].file, a.rows[r].file) << "section " << s << " row " << r;
    }
  }
}

TEST(CheckTable, EqualsTheTableOfTheObjectsOwnDwarf) {
  if (!on_path("gcc") || !on_path("g++") || !on_path("ld")) GTEST_SKIP() << "no gcc or ld";
  const bool clang = on_path("clang");
  Tdir dir;
  write_file(dir.file("twice.h"), twice_h);
  write_file(dir.file("prog.c"), prog_c);
  write_file(dir.file("a.cc"), comdat_cc("a"));
  write_file(dir.file("b.cc"), comdat_cc("b"));
  const std::vector<std::vector<std::string>> builds = {
      {"gcc", "-O2", "-gdwarf-4", "-c", "prog.c", "-o", "g4.o"},
      {"gcc", "-O0", "-gdwarf-5", "-ffunction-sections", "-Dmain=main5", "-Dadd=add5",
       "-Dtotal=total5", "-c", "prog.c", "-o", "g5.o"},
      {"g++", "-O0", "-gdwarf-5", "-c", "a.cc", "-o", "a0.o"},
      {"g++", "-O0", "-gdwarf-4", "-c", "b.cc", "-o", "b0.o"},
      {"g++", "-O2", "-gdwarf-5", "-c", "b.cc", "-o", "b2.o"},
      {"ld", "-r", "g4.o", "g5.o", "a0.o", "b0.o", "-o", "joined.o"},
      {"ld", "-r", "a0.o", "b2.o", "-o", "dropped.o"},
      {"gcc", "-O1", "-g", "prog.c", "-o", "prog"},
  };
  for (const auto& argv : builds) ASSERT_EQ(run_program(argv, dir.path, {}).status, 0);
  std::vector<std::string> shared = {"g4.o", "g5.o", "a0.o", "b2.o", "joined.o", "prog"};
  if (clang) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"clang", "-O2", "-gdwarf-5", "-c", "prog.c", "-o", "c5.o"},
             {"clang", "-O0", "-gdwarf-4", "-c", "prog.c", "-o", "c4.o"}}) {
      ASSERT_EQ(run_program(argv, dir.path, {}).status, 0);
    }
    shared.insert(shared.end(), {"c5.o", "c4.o"});
  }
  for (const std::string& object : shared) {
    SCOPED_TRACE(object);
    const std::unique_ptr<Tobject_dwarf> dwarf = Tobject_dwarf::open(dir.file(object));
    ASSERT_TRUE(dwarf);
    const Tline_table today(*dwarf);
    EXPECT_GT(today.n_rows(), 0u);
    Tcheck_table check = engine_table(dir.file(object));
    ASSERT_TRUE(check.read && check.table && !check.out_of_memory);
    expect_same_tables(today, *check.table);
  }
  // The dropped group's rows stay at address 0, which the two layouts place apart: not shared.
  const Tcheck_table dropped = engine_table(dir.file("dropped.o"));
  EXPECT_FALSE(dropped.read || dropped.table);
}

// An archive's members are laid out one after another by libdwfl: the engine leaves their
// tables to the line check.
TEST(CheckTable, NotReadForAnArchive) {
  if (!on_path("gcc") || !on_path("ar")) GTEST_SKIP() << "no gcc or ar";
  Tdir dir;
  write_file(dir.file("twice.h"), twice_h);
  write_file(dir.file("prog.c"), prog_c);
  ASSERT_EQ(run_program({"gcc", "-g", "-c", "prog.c", "-o", "p.o"}, dir.path, {}).status, 0);
  ASSERT_EQ(run_program({"ar", "rcs", "lib.a", "p.o"}, dir.path, {}).status, 0);
  const Tcheck_table check = engine_table(dir.file("lib.a"));
  EXPECT_FALSE(check.read || check.table);
}

}  // namespace
